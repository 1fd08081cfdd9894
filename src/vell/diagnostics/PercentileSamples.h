// The samples of a percentile accumulator and its two questions. Each question sorts the
// samples; the order between questions is not observable, so the sorted run is kept and only
// what arrived after it is sorted and merged in, and a first question on many unsorted samples
// sorts them by distribution into buckets.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "NamedStdAllocator.h"
#include "ZorExport.h"

class ZOR_API PercentileSamples {
 public:
  using Values = std::vector<double, NamedStdAllocator<double>>;

  PercentileSamples();

  // Not-a-number is dropped: no order holds it.
  void Add(double value) {
    if (value == value) m_samples.push_back(value);
  }
  // The reserved room stays.
  void Clear() {
    m_samples.clear();
    m_sorted = 0;
  }
  size_t Size() const { return m_samples.size(); }

  // The fraction of samples strictly above each threshold start, start + step, ... (repeated
  // addition) up to the largest sample. An empty text on success, else the error.
  std::string_view GetPercentiles(double start, double step, Values& out);
  // The samples at the points 100%, 100% - step, ... down to the cutoff, largest first.
  std::string_view GetValuesForPercentiles(double cutoff, double step, Values& out);

 private:
  void Sort();

  Values m_samples{Values::allocator_type("PercentileAccumulator/samples")};
  size_t m_sorted = 0;  // the leading samples in ascending order
};
