// Typed wrappers generated per function: count the arguments, convert each one with the typed
// extractors, call, convert the result and leave through PyThunkLeave.
//
//   PyMethodDef{"Add", VellTypedFunction<&Add>, METH_VARARGS, "doc"}        // free function
//   PyMethodDef{"Move", VellTypedMethod<&Ship::Move, 1>, METH_VARARGS, ...}  // last one optional
//   VellSignatureOf<&Ship::Move, 1>()                                        // its record
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "VellReflection.h"
#include "VellSharedString.h"
#include "VellSmartPtr.h"
#include "python/VellBoundMethod.h"
#include "python/VellPyErrors.h"
#include "python/VellPyExtract.h"
#include "python/VellPythonObject.h"
#include "python/VellScriptCallback.h"

// The Python type name a signature record shows for a native type.
template <typename T>
struct VellPyTypeName {
  static constexpr const char* value = "Any";
};
#define VELL_PY_TYPE_NAME(T, text)             \
  template <>                                  \
  struct VellPyTypeName<T> {                   \
    static constexpr const char* value = text; \
  };
VELL_PY_TYPE_NAME(void, "None")
VELL_PY_TYPE_NAME(bool, "bool")
VELL_PY_TYPE_NAME(int32_t, "int")
VELL_PY_TYPE_NAME(uint8_t, "int")
VELL_PY_TYPE_NAME(uint16_t, "int")
VELL_PY_TYPE_NAME(uint32_t, "long")
VELL_PY_TYPE_NAME(int64_t, "long")
VELL_PY_TYPE_NAME(uint64_t, "long")
VELL_PY_TYPE_NAME(float, "float")
VELL_PY_TYPE_NAME(double, "float")
VELL_PY_TYPE_NAME(const char*, "str")
VELL_PY_TYPE_NAME(std::string, "str")
VELL_PY_TYPE_NAME(std::wstring, "unicode")
VELL_PY_TYPE_NAME(IRoot*, "IRoot | None")
VELL_PY_TYPE_NAME(std::vector<std::string>, "list[str]")
VELL_PY_TYPE_NAME(VellScriptCallback, "function")
VELL_PY_TYPE_NAME(VellSharedStringT<char>, "str")
#undef VELL_PY_TYPE_NAME

template <>
struct VellPyTypeName<std::vector<std::wstring>> {
  // Built once, on first use.
  static inline const std::string text = std::string("list[") + "unicode" + "]";
  static inline const char* const value = text.c_str();
};

// An object argument: a wrapper's object (borrowed: the wrapper holds it for the call) or None.
inline bool VellExtractArgumentImpl(PyObject* value, IRoot*& out, int32_t index) {
  if (value == Py_None) {
    out = nullptr;
    return true;
  }
  if (IRoot* object =
          VellIsWrapper(value) ? reinterpret_cast<VellPythonObject*>(value)->mObj : nullptr) {
    out = object;
    return true;
  }
  return VellRaiseArgumentError(index, "IRoot | None");
}

// A shared string argument: the text, pooled.
inline bool VellExtractArgumentImpl(PyObject* value, VellSharedStringT<char>& out, int32_t index) {
  std::string text;
  if (!VellExtractString(value, text)) return VellRaiseArgumentError(index, "string");
  out = VellSharedStringT<char>(text);
  return true;
}

inline PyObject* VellWrapReturnValueImpl(PyObject* args, const VellSharedStringT<char>& text) {
  return VellWrapReturnValueImpl(args, std::string(text.view()));
}

// An object result: the wrapper (a new reference), None for null.
inline PyObject* VellWrapReturnValueImpl(PyObject*, IRoot* object) {
  if (!object) Py_RETURN_NONE;
  return VellWrapObjectForPython(object);
}

// An object result that arrives locked for the caller, or an error text.
struct VellObjectResult {
  IRoot* object = nullptr;
  std::string error;
};

// The wrapper (after which the result's own lock is released), None for no object; a non-empty
// error text raises `vell.error` with that text.
inline PyObject* VellWrapReturnValueImpl(PyObject*, const VellObjectResult& result) {
  if (!result.error.empty()) {
    if (result.object) result.object->Unlock();
    PyErr_SetString(VellGetModuleError(), result.error.c_str());
    return nullptr;
  }
  if (!result.object) Py_RETURN_NONE;
  PyObject* wrapper = VellWrapObjectForPython(result.object);
  result.object->Unlock();
  return wrapper;
}

// A counted object result: the wrapper (a new reference), None for null; the pointer's own
// lock goes with it.
template <class T>
PyObject* VellWrapReturnValueImpl(PyObject*, const VellSmartPtr<T>& object) {
  if (!object) Py_RETURN_NONE;
  return VellWrapObjectForPython(object->GetRoot());
}

// A typed method's result, or the failure text its native body reports instead: a non-empty
// text raises RuntimeError with it, else the value converts as usual (None for void).
template <typename T = void>
struct VellOrFailure {
  T value{};
  std::string failure;
};
template <>
struct VellOrFailure<void> {
  std::string failure;
};

template <typename T>
PyObject* VellWrapReturnValueImpl(PyObject* args, const VellOrFailure<T>& result) {
  if (!result.failure.empty()) {
    PyErr_SetString(VellGetExceptionVellStdRuntimeError(), result.failure.c_str());
    return nullptr;
  }
  if constexpr (std::is_void_v<T>)
    Py_RETURN_NONE;
  else
    return VellWrapReturnValueImpl(args, result.value);
}

template <typename T>
struct VellPyTypeName<VellOrFailure<T>> : VellPyTypeName<T> {};
template <class T>
struct VellPyTypeName<VellSmartPtr<T>> {
  static constexpr const char* value = "IRoot";
};

namespace VellCall {

template <typename F>
struct Traits;
template <typename R, typename... P>
struct Traits<R (*)(P...)> {
  using Result = R;
  using Class = void;
  using Args = std::tuple<std::decay_t<P>...>;
  static constexpr int32_t kCount = sizeof...(P);
};
template <typename R, typename C, typename... P>
struct Traits<R (C::*)(P...)> : Traits<R (*)(P...)> {
  using Class = C;
};
template <typename R, typename C, typename... P>
struct Traits<R (C::*)(P...) const> : Traits<R (*)(P...)> {
  using Class = C;
};

// The arguments of one call: a tuple's items, or the array of a vectorcall.
struct ArgView {
  PyObject* const* items;
  Py_ssize_t count;  // -1: no argument tuple at all
};

inline ArgView ViewOf(PyObject* args) {
  if (!args) return {nullptr, -1};
  return {reinterpret_cast<PyTupleObject*>(args)->ob_item, PyTuple_GET_SIZE(args)};
}

template <typename Args, size_t... I>
bool ExtractAll(ArgView args, Args& values, std::index_sequence<I...>) {
  // Left to right; the first failure ends the conversion. Missing optional ones keep {}.
  return ((static_cast<Py_ssize_t>(I) >= args.count ||
           VellExtractArgumentImpl(args.items[I], std::get<I>(values), static_cast<int32_t>(I))) &&
          ...);
}

// Nothing native may unwind through the interpreter.
template <typename Body>
PyObject* Guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown error");
  }
  return nullptr;
}

template <typename R, typename Invoke>
PyObject* CallAndConvert(Invoke&& invoke) {
  if constexpr (std::is_void_v<R>) {
    invoke();
    Py_RETURN_NONE;
  } else {
    return VellWrapReturnValueImpl(nullptr, invoke());
  }
}

template <auto Fn, int32_t Optional>
PyObject* Call(void* self, ArgView args) {
  using T = Traits<decltype(Fn)>;
  static_assert(Optional >= 0 && Optional <= T::kCount, "more optional parameters than parameters");
  static_assert(T::kCount <= Ve::FunctionSignature::kMaxParameters, "at most 16 parameters");
  // The common case inline; the exported check produces the texts.
  if ((args.count < T::kCount - Optional || args.count > T::kCount) &&
      !VellCheckArgumentCountOf(args.count, T::kCount, Optional))
    return nullptr;
  return Guarded([&]() -> PyObject* {
    typename T::Args values{};
    if (!ExtractAll(args, values, std::make_index_sequence<T::kCount>{})) return nullptr;
    PyObject* result = CallAndConvert<typename T::Result>([&]() -> decltype(auto) {
      if constexpr (std::is_void_v<typename T::Class>)
        return std::apply(Fn, values);
      else
        return std::apply(
            [&](auto&... a) -> decltype(auto) {
              return (static_cast<typename T::Class*>(self)->*Fn)(a...);
            },
            values);
    });
    return VellLeave(result);
  });
}

template <auto Method, int32_t Optional>
PyObject* MethodFromArray(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  using C = typename Traits<decltype(Method)>::Class;
  C* part = VellSelf<C>(self);
  if (!part) return nullptr;
  // Converting the arguments, and the call itself, can run Python code that drops the object's
  // last lock: the call holds one of its own until it is over.
  const VellSmartPtr<IRoot> held(VellSelf(self));
  return Call<Method, Optional>(part, ArgView{args, count});
}

// Announces a typed method's array form at load, so the first bound call can already use it.
template <auto Method, int32_t Optional, PyCFunction TupleForm>
struct FastMethodRegistrar {
  static inline const bool registered =
      (VellRegisterFastMethod(TupleForm, &MethodFromArray<Method, Optional>), true);
};

}  // namespace VellCall

// A module function (or a static method): self is ignored.
template <auto Fn, int32_t Optional = 0>
PyObject* VellTypedFunction(PyObject*, PyObject* args) {
  return VellCall::Call<Fn, Optional>(nullptr, VellCall::ViewOf(args));
}

// A method of class C called on a wrapper of a C (or of a class derived from it).
template <auto Method, int32_t Optional = 0>
PyObject* VellTypedMethod(PyObject* self, PyObject* args) {
  // Bound methods of wrappers call the array form directly, without an argument tuple.
  (void)VellCall::FastMethodRegistrar<Method, Optional,
                                      &VellTypedMethod<Method, Optional>>::registered;
  const VellCall::ArgView view = VellCall::ViewOf(args);
  return VellCall::MethodFromArray<Method, Optional>(self, view.items, view.count);
}

template <auto Fn, int32_t Optional = 0>
const Ve::FunctionSignature& VellSignatureOf() {
  static const Ve::FunctionSignature signature = [] {
    using T = VellCall::Traits<decltype(Fn)>;
    Ve::FunctionSignature s;
    s.rtype = VellPyTypeName<std::decay_t<typename T::Result>>::value;
    s.count = T::kCount;
    s.optionalCount = Optional;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((s.parameters[I] = VellPyTypeName<std::tuple_element_t<I, typename T::Args>>::value), ...);
    }
    (std::make_index_sequence<T::kCount>{});
    return s;
  }();
  return signature;
}
