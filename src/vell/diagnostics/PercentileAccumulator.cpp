/*
 * Exposes the percentile sample store to Python as a class that scripts can fill and query, and
 * that the statistics registry can feed. Samples arrive through PyAdd or the interface's Add and
 * end up in the same m_samples. Both queries let PercentileSamples fill a local vector, and Answer
 * turns that, or the returned error text, into a Python result.
 */
#include "diagnostics/PercentileAccumulator.h"

#include <string_view>

#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"

namespace {

constexpr char kNotANumber[] = "sample is not a number";

// The answer as a list of floats, or the error text as RuntimeError.
PyObject* Answer(std::string_view error, const PercentileSamples::Values& values) {
  // Empty text means success. Without samples the queries return no error and no values, so the
  // script gets an empty list.
  if (!error.empty()) {
    // A string_view need not end in a null character, so it is copied to a string before c_str is
    // used.
    PyErr_SetString(VellGetExceptionVellStdRuntimeError(), std::string(error).c_str());
    return nullptr;
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (!item) {
      // Releasing the list also releases the items stored so far; slots not yet filled are null,
      // which the list's cleanup accepts.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the reference to item, so it must not be released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

Ve::FunctionSignature QuerySignature(const char* first, const char* second) {
  Ve::FunctionSignature s;
  s.rtype = "Any";
  s.parameters[0] = first;
  s.parameters[1] = second;
  s.count = 2;
  return s;
}

const Ve::FunctionSignature s_percentilesSignature = QuerySignature("float", "float");

}  // namespace

PyObject* PercentileAccumulator::PyAdd(double value) {
  // Sorting not-a-number has no defined order.
  if (value != value) {
    PyErr_SetString(PyExc_ValueError, kNotANumber);
    return nullptr;
  }
  m_samples.Add(value);
  Py_RETURN_NONE;
}

PyObject* PercentileAccumulator::PyGetPercentiles(double start, double step) {
  PercentileSamples::Values values;
  // The call that fills values is an argument, so it finishes before Answer reads them through its
  // reference. Samples 10, 20, 30, 40 with start 10 and step 10 give 0.75, 0.5, 0.25, 0.
  return Answer(m_samples.GetPercentiles(start, step, values), values);
}

PyObject* PercentileAccumulator::PyGetValuesForPercentiles(double cutoff, double step) {
  PercentileSamples::Values values;
  // For the same samples, cutoff 0.5 and step 0.25 give 40, 30, 20.
  return Answer(m_samples.GetValuesForPercentiles(cutoff, step, values), values);
}

VELL_DEFINE_CLASS(PercentileAccumulator, "vell", "PercentileAccumulator",
                  "For accumulating percentile stats, for example for FPS") {
  // Found by the registry's SetAccumulator through this interface.
  c.Interface<IZorStatisticsAccumulator>();
  // Static because its address is passed on below. PyAdd returns an object pointer, so the None
  // result is stated by hand.
  static const Ve::FunctionSignature s_addSignature = [] {
    Ve::FunctionSignature s = VellSignatureOf<&PercentileAccumulator::PyAdd>();
    s.rtype = "None";
    return s;
  }();
  c.Method("Add", VellTypedMethod<&PercentileAccumulator::PyAdd>,
           "Report the metric value to the accumulator", &s_addSignature);
  c.Method("Clear", VellTypedMethod<&PercentileAccumulator::Clear>, "Reset the accumulator",
           &VellSignatureOf<&PercentileAccumulator::Clear>());
  c.Method("GetPercentiles", VellTypedMethod<&PercentileAccumulator::PyGetPercentiles>,
           "Returns the fraction of samples above each threshold from start in steps of step, up "
           "to the largest sample\n:param start: first threshold\n:param step: distance between "
           "thresholds\n:rtype: list[float]",
           &s_percentilesSignature);
  c.Method("GetValuesForPercentiles",
           VellTypedMethod<&PercentileAccumulator::PyGetValuesForPercentiles>,
           "Returns the sample values at the percentile points 100%, 100% - step, ... down to "
           "cutoff\n:param cutoff: lowest percentile point, 0 to 1\n:param step: distance between "
           "points, 0 to 1\n:rtype: list[float]",
           &s_percentilesSignature);
}

namespace {
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(PercentileAccumulatorObject, 0));
}  // namespace
