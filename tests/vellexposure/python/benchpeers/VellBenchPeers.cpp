// Benchmark peers for the binding (`vell_benchpeers`): a pybind11 class with a def_readwrite int
// member and a two-int method, and a plain C type whose method parses "ii" with
// PyArg_ParseTuple; bulk 16-bit float conversions over buffers (the structure benchmark's
// entry to VellFloat32To16 and VellFloat16To32). Built only for benchmark builds.
#include <Python.h>

#include <pybind11/pybind11.h>

#include <cstdint>

#include "VellHalfFloat.h"

namespace {

struct PbThing {
  int x = 0;
  int Add(int a, int b) { return a + b; }
};

struct CThing {
  PyObject_HEAD
};

PyObject* CThingAdd(PyObject*, PyObject* args) {
  int a = 0, b = 0;
  if (!PyArg_ParseTuple(args, "ii", &a, &b)) return nullptr;
  return PyLong_FromLong(a + b);
}

PyMethodDef s_cThingMethods[] = {
    {"Add", CThingAdd, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject s_cThingType = [] {
  PyTypeObject t{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  t.tp_name = "vell_benchpeers.CThing";
  t.tp_basicsize = sizeof(CThing);
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_methods = s_cThingMethods;
  t.tp_new = PyType_GenericNew;
  return t;
}();

// Converts a whole buffer of one element type into another of the same length.
template <class From, class To, To (*Convert)(From)>
void ConvertBuffer(pybind11::buffer source, pybind11::buffer target) {
  pybind11::buffer_info in = source.request();
  pybind11::buffer_info out = target.request(true);
  if (in.itemsize != sizeof(From) || out.itemsize != sizeof(To) || in.size != out.size)
    throw pybind11::value_error("buffers of the same length and the right item sizes expected");
  const auto* from = static_cast<const From*>(in.ptr);
  auto* to = static_cast<To*>(out.ptr);
  for (pybind11::ssize_t i = 0; i < in.size; ++i) to[i] = Convert(from[i]);
}

}  // namespace

PYBIND11_MODULE(vell_benchpeers, m) {
  pybind11::class_<PbThing>(m, "PbThing")
      .def(pybind11::init<>())
      .def_readwrite("x", &PbThing::x)
      .def("Add", &PbThing::Add);
  m.def("Float32To16", ConvertBuffer<float, uint16_t, VellHalfFloatDetail::Float32To16>);
  m.def("Float16To32", ConvertBuffer<uint16_t, float, VellFloat16To32>);
  if (PyType_Ready(&s_cThingType) < 0) throw pybind11::error_already_set();
  m.add_object("CThing", pybind11::reinterpret_borrow<pybind11::object>(
                             reinterpret_cast<PyObject*>(&s_cThingType)));
}
