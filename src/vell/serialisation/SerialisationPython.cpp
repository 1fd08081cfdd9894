// The stream argument and the failure results of the serialisation methods.
#include "serialisation/SerialisationPython.h"

// Converts between Python and the native serialisation calls: a wrapped object becomes a borrowed
// stream, and a result becomes a wrapper, None or a RuntimeError.
bool VellExtractArgumentImpl(PyObject* value, VellStreamArgument& out, int32_t index) {
  IRoot* object = value != Py_None && VellIsWrapper(value)
                      ? reinterpret_cast<VellPythonObject*>(value)->mObj
                      : nullptr;
  void* stream = nullptr;
  if (object && object->QueryInterface(IVellStream::IID(), &stream, VELLQI_SILENT)) {
    out.stream = static_cast<IVellStream*>(stream);
    out.stream->Unlock();  // the wrapper keeps the object alive for the call
    return true;
  }
  // None, a value that is no wrapper and an object without the stream interface all end here.
  return VellRaiseArgumentError(index, VellPyTypeName<VellStreamArgument>::value);
}

PyObject* VellWrapReturnValueImpl(PyObject*, const VellFailureText& result) {
  if (result.text.empty()) Py_RETURN_NONE;
  PyErr_SetString(VellGetExceptionVellStdRuntimeError(), result.text.c_str());
  return nullptr;
}

PyObject* VellWrapReturnValueImpl(PyObject*, const VellReadResult& result) {
  // An object wins over any error text that came with it.
  if (result.object) {
    PyObject* wrapper = VellWrapObjectForPython(result.object);
    // Released only after wrapping, which needs the object alive. This uses up the result's
    // reference, so a result can be converted only once.
    result.object->Unlock();
    return wrapper;
  }
  if (!result.error.empty()) {
    PyErr_SetString(VellGetExceptionVellStdRuntimeError(), result.error.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}
