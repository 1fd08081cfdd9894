// The interpreter's own main under the host: "/py script args", "/py -c code args" or
// "/py -m module args", run through runpy on the interpreter that is already up.
#include <cstdio>

#include "PyCpp.h"
#include "os/VellOS.h"
#include "python/VellPyErrors.h"

namespace {

// sys.argv is set as the interpreter's own main sets it.
constexpr const char* kMainSource = R"(
def main(argv):
    import sys
    if argv[:1] == ['-c']:
        sys.argv = ['-c'] + argv[2:]
        main_module = sys.modules['__main__']
        exec(compile(argv[1], '<string>', 'exec'), vars(main_module))
    elif argv[:1] == ['-m']:
        import runpy
        sys.argv = [argv[1]] + argv[2:]
        runpy.run_module(argv[1], run_name='__main__', alter_sys=True)
    else:
        import runpy
        sys.argv = list(argv)
        runpy.run_path(argv[0], run_name='__main__')
)";

// The exit status of a SystemExit, printing its message as the interpreter does.
int32_t ExitStatusOf(PyObject* value) {
  PyCpp::Ref code = value ? PyCpp::Ref::Steal(PyObject_GetAttrString(value, "code"))
                          : PyCpp::Ref::Borrow(Py_None);
  if (!code) {
    PyErr_Clear();
    return 1;
  }
  if (code.get() == Py_None) return 0;
  if (PyLong_Check(code.get())) return static_cast<int32_t>(PyLong_AsUnsignedLongMask(code.get()));
  PyObject_Print(code.get(), stderr, Py_PRINT_RAW);
  std::fputc('\n', stderr);
  PyErr_Clear();
  return 1;
}

}  // namespace

int32_t VellOS::RunPyMain() {
  size_t first = 0;
  for (size_t i = 0; i < m_startupArgs.size(); ++i) {
    if (m_startupArgs[i] == L"/py") {
      first = i;
      break;
    }
  }
  PyCpp::Ref argv = PyCpp::Ref::Steal(PyList_New(0));
  for (size_t i = first + 1; argv && i < m_startupArgs.size(); ++i) {
    PyCpp::Ref item = PyCpp::Ref::Steal(PyCpp::FromWide(m_startupArgs[i]));
    if (!item || PyList_Append(argv.get(), item.get()) != 0) argv = PyCpp::Ref();
  }
  if (argv && PyList_GET_SIZE(argv.get()) == 0) {
    std::fputs("usage: /py script [args] | /py -c code [args] | /py -m module [args]\n", stderr);
    return 2;
  }
  PyCpp::Ref globals = PyCpp::Ref::Steal(PyDict_New());
  PyCpp::Ref result;
  if (argv && globals &&
      PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) == 0)
    result =
        PyCpp::Ref::Steal(PyRun_String(kMainSource, Py_file_input, globals.get(), globals.get()));
  if (result) {
    PyObject* main = PyDict_GetItemString(globals.get(), "main");
    result = PyCpp::Ref::Steal(PyObject_CallOneArg(main, argv.get()));
  }
  if (result) return 0;
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    VellPyErrorKeeper systemExit;
    systemExit.Normalize();
    const int32_t status = ExitStatusOf(systemExit.Value());
    systemExit.Discard();
    return status;
  }
  PyErr_Print();
  return 1;
}
