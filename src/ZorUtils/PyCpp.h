// Small helpers for Python glue: an owned reference and the text conversions at the edge.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace PyCpp {

// One owned Python reference; null means none.
class Ref {
 public:
  Ref() = default;
  static Ref Steal(PyObject* o) {
    Ref r;
    r.m_obj = o;
    return r;
  }
  static Ref Borrow(PyObject* o) {
    Py_XINCREF(o);
    return Steal(o);
  }
  Ref(const Ref& other) : m_obj(other.m_obj) { Py_XINCREF(m_obj); }
  Ref(Ref&& other) noexcept : m_obj(std::exchange(other.m_obj, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(m_obj, other.m_obj);
    return *this;
  }
  ~Ref() { Py_XDECREF(m_obj); }

  PyObject* get() const { return m_obj; }
  PyObject* release() { return std::exchange(m_obj, nullptr); }
  explicit operator bool() const { return m_obj != nullptr; }

 private:
  PyObject* m_obj = nullptr;
};

// Native narrow text is UTF-8; bytes that do not decode pass through as surrogates.
inline PyObject* FromUtf8(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

// Wide text in memory is UTF-32 (wchar_t); lone surrogates pass through unchanged.
inline PyObject* FromWide(std::wstring_view text) {
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                   static_cast<Py_ssize_t>(text.size()));
}

// A zeroed static type object with the head of a static object (reference count 1).
inline PyTypeObject StaticType() {
  PyTypeObject t{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  return t;
}

inline const char* TypeName(PyObject* o) {
  return Py_TYPE(o)->tp_name;
}

}  // namespace PyCpp
