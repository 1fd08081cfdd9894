// One owned Python reference.
#pragma once

#include <Python.h>

#include <utility>

class PyObjectPtr {
 public:
  enum Ownership { NewReference, Adopt };

  PyObjectPtr() = default;
  // NewReference takes a reference of its own; Adopt takes over the caller's.
  PyObjectPtr(PyObject* object, Ownership ownership) : m_obj(object) {
    if (ownership == NewReference) {
      Py_XINCREF(m_obj);
    }
  }
  PyObjectPtr(const PyObjectPtr&) = delete;
  PyObjectPtr& operator=(const PyObjectPtr&) = delete;
  PyObjectPtr(PyObjectPtr&& other) noexcept : m_obj(std::exchange(other.m_obj, nullptr)) {}
  PyObjectPtr& operator=(PyObjectPtr&& other) noexcept {
    std::swap(m_obj, other.m_obj);
    return *this;
  }
  ~PyObjectPtr() { Py_XDECREF(m_obj); }

  bool IsNull() const { return m_obj == nullptr; }
  explicit operator bool() const { return m_obj != nullptr; }
  PyObject* get() const { return m_obj; }
  // Returns the object and forgets it without releasing.
  PyObject* Detach() { return std::exchange(m_obj, nullptr); }

 private:
  PyObject* m_obj = nullptr;
};
