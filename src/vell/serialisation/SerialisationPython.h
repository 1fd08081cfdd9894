// What the readers' and writers' Python methods share: a stream argument ("IVellStream| None",
// None refused) and results that raise RuntimeError with a failure text.
#pragma once

#include <Python.h>

#include <string>

#include "IVellStream.h"
#include "python/VellPyCall.h"

struct VellStreamArgument {
  IVellStream* stream = nullptr;  // borrowed: the wrapper holds it for the call
};

template <>
struct VellPyTypeName<VellStreamArgument> {
  static constexpr const char* value = "IVellStream| None";
};

bool VellExtractArgumentImpl(PyObject* value, VellStreamArgument& out, int32_t index);

// Empty: None; otherwise RuntimeError with the text.
struct VellFailureText {
  std::string text;
};

template <>
struct VellPyTypeName<VellFailureText> {
  static constexpr const char* value = "None";
};

PyObject* VellWrapReturnValueImpl(PyObject* args, const VellFailureText& result);

// An object read (its one reference passes to the wrapper) or, with none, the failure text;
// no object and no text is None.
struct VellReadResult {
  IRoot* object = nullptr;
  std::string error;
};

template <>
struct VellPyTypeName<VellReadResult> {
  static constexpr const char* value = "IRoot";
};

PyObject* VellWrapReturnValueImpl(PyObject* args, const VellReadResult& result);
