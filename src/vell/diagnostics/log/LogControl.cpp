// `LogControl` for scripts: every instance reads and writes the log core's marks.
#include "LogControl.h"

#include <Python.h>

#include "ZorLog.h"
#include "python/VellModuleRegistry.h"

namespace {

// Exposes the log core's per-type privileged-only marks to scripts as four boolean properties. The
// getter and setter templates go straight to ZOR::LogTypePrivilegedOnly and ignore the instance
// they are given, so a change through one object shows in them all and takes effect for the whole
// process.
constexpr char kBoolRequired[] = "bool required";

template <ZOR::LogType Type>
PyObject* GetMark(PyObject*) {
  return PyBool_FromLong(ZOR::LogTypePrivilegedOnly[Type].load());
}

// Exactly True or False: no ints, no other truthy values.
template <ZOR::LogType Type>
PyObject* SetMark(PyObject*, PyObject* value) {
  if (!value || !PyBool_Check(value)) {
    PyErr_SetString(PyExc_ValueError, kBoolRequired);
    return nullptr;
  }
  // The check above leaves only the True and False singletons, so comparing pointers is enough.
  ZOR::LogTypePrivilegedOnly[Type].store(value == Py_True);
  Py_RETURN_NONE;
}

RootNoLockWR<LogControl> s_instance;
IRoot* s_instanceRoot = s_instance.GetRoot();

VellRegisterClass s_class(VELL_CLASS_REGISTRATION(RootRefLockWR<LogControl>, 0));
VellRegisterModuleObject s_object("LogControl", &s_instanceRoot);

}  // namespace

VELL_DEFINE_CLASS(LogControl, "vell", "LogControl", "") {
  constexpr uint32_t kFlags = Ve::EditReadWrite;
  struct Mark {
    const char* name;
    Ve::VarGetter get;
    Ve::VarSetter set;
  };
  const Mark marks[] = {
      {"LogtypeInfoIsPrivilegedOnly", &GetMark<ZOR::LOGTYPE_INFO>, &SetMark<ZOR::LOGTYPE_INFO>},
      {"LogtypeNoticeIsPrivilegedOnly", &GetMark<ZOR::LOGTYPE_NOTICE>,
       &SetMark<ZOR::LOGTYPE_NOTICE>},
      {"LogtypeWarnIsPrivilegedOnly", &GetMark<ZOR::LOGTYPE_WARN>, &SetMark<ZOR::LOGTYPE_WARN>},
      {"LogtypeErrIsPrivilegedOnly", &GetMark<ZOR::LOGTYPE_ERR>, &SetMark<ZOR::LOGTYPE_ERR>},
  };
  // Each row pairs the getter and setter instantiated for one log type; a mismatched pair would
  // read one mark and write another.
  for (const Mark& mark : marks) c.Property(mark.name, Ve::VarBool, mark.get, mark.set, kFlags, "");
}
