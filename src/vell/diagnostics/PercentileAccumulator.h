// `vell.PercentileAccumulator`: samples of one metric, fed by a statistic every frame or by a
// script, with the percentile questions over all of them.
#pragma once

#include <Python.h>

#include "VellClass.h"
#include "diagnostics/IZorStatisticsAccumulator.h"
#include "diagnostics/PercentileSamples.h"

class ZOR_API PercentileAccumulator : public IZorStatisticsAccumulator {
  VELL_CLASS(PercentileAccumulator, IZorStatisticsAccumulator)

 public:
  void Add(double value) override { m_samples.Add(value); }

  // The script methods (typed; null with a Python error on failure).
  PyObject* PyAdd(double value);
  void Clear() { m_samples.Clear(); }
  PyObject* PyGetPercentiles(double start, double step);
  PyObject* PyGetValuesForPercentiles(double cutoff, double step);

  PercentileSamples& Samples() { return m_samples; }

 private:
  PercentileSamples m_samples;
};

using PercentileAccumulatorObject = RootRefLockWR<PercentileAccumulator>;
