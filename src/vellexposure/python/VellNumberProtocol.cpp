// The number table of the numeric set-up: + - * / and unary - through IPythonNumeric, and the
// truth value. Python 3 has no coerce slot: a binary slot sees which side is ours and asks it
// to convert the foreign operand first, on the left as on the right.
#include <Python.h>

#include "IList.h"
#include "PyCpp.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonInterfaces.h"
#include "python/VellPythonObject.h"
#include "python/VellQueried.h"

namespace {

IRoot* ObjectOf(PyObject* value) {
  return VellIsWrapper(value) ? reinterpret_cast<VellPythonObject*>(value)->mObj : nullptr;
}

bool IsNumericWrapper(PyObject* value) {
  return VellIsWrapper(value) && VellGetPyTypeSetup(Py_TYPE(value)) == VellPyTypeSetup::Numeric;
}

// The operand that is not ours as one of ours: a wrapper stays as it is (the class check
// decides), anything else goes through our side's Coerce. Null without an error: no conversion.
PyCpp::Ref AsOurOperand(PyObject* ours, PyObject* other) {
  if (VellIsWrapper(other)) return PyCpp::Ref::Borrow(other);
  IRoot* object = VellSelf(ours);
  if (!object) return {};
  VellQueried<IPythonNumeric> numeric(object);
  PyObject* converted = nullptr;
  if (numeric) numeric->Coerce(other, &converted);
  return PyCpp::Ref::Steal(converted);
}

// The operation on two wrappers, in the order Python gave them.
PyObject* WrappedOp(PyObject* left, PyObject* right, int32_t operation, const char* sign) {
  if (!VellIsWrapper(left)) Py_RETURN_NOTIMPLEMENTED;  // a Coerce that made no wrapper
  IRoot* leftObject = VellSelf(left);
  if (!leftObject) return nullptr;
  VellQueried<IPythonNumeric> numeric(leftObject);
  if (!numeric) {
    PyErr_SetString(PyExc_TypeError, "left operand isn't IPythonNumeric");
    return nullptr;
  }
  IRoot* rightObject = ObjectOf(right);
  PyObject* result = nullptr;
  if (rightObject && rightObject->ClassType() == leftObject->ClassType() &&
      numeric->BinaryOp(operation, rightObject, &result) && result)
    return result;
  Py_XDECREF(result);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "bad operand type(s) for %s", sign);
  return nullptr;
}

// Python calls the slot of whichever operand's type has it, so ours may be on either side;
// the other one is converted first and the order is kept.
PyObject* BinaryOp(PyObject* left, PyObject* right, int32_t operation, const char* sign) {
  const bool oursOnLeft = IsNumericWrapper(left);
  PyCpp::Ref other = oursOnLeft ? AsOurOperand(left, right) : AsOurOperand(right, left);
  if (!other) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NOTIMPLEMENTED;  // cannot be coerced: the other type may still know the operation
  }
  return oursOnLeft ? WrappedOp(left, other.get(), operation, sign)
                    : WrappedOp(other.get(), right, operation, sign);
}

template <int32_t Operation>
constexpr const char* kSign = Operation == IPythonNumeric::Add        ? "+"
                              : Operation == IPythonNumeric::Subtract ? "-"
                              : Operation == IPythonNumeric::Multiply ? "*"
                                                                      : "/";

template <int32_t Operation>
PyObject* Binary(PyObject* left, PyObject* right) {
  return BinaryOp(left, right, Operation, kSign<Operation>);
}

PyObject* Negative(PyObject* self) {
  IRoot* object = VellSelf(self);
  if (!object) return nullptr;
  VellQueried<IPythonNumeric> numeric(object);
  PyObject* result = nullptr;
  if (numeric && numeric->UnaryOp(IPythonNumeric::Negative, &result) && result) return result;
  Py_XDECREF(result);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "bad operand type for unary %s", "-");
  return nullptr;
}

int TruthValue(PyObject* self) {
  IRoot* object = VellSelf(self);
  if (!object) return -1;
  VellQueried<IList> list(object);
  return !(list && list->Count() <= 0);
}

PyNumberMethods s_number = [] {
  PyNumberMethods m{};
  m.nb_add = Binary<IPythonNumeric::Add>;
  m.nb_subtract = Binary<IPythonNumeric::Subtract>;
  m.nb_multiply = Binary<IPythonNumeric::Multiply>;
  m.nb_true_divide = Binary<IPythonNumeric::Divide>;
  m.nb_negative = Negative;
  m.nb_bool = TruthValue;
  return m;
}();

struct InstallNumberProtocol {
  InstallNumberProtocol() { VellSetPyTypeProtocols(VellPyTypeSetup::Numeric, {&s_number}); }
} s_installNumberProtocol;

}  // namespace
