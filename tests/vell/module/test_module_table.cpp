// The module entries' failure policies: a required entry that fails ends the set-up with its
// error pending; an optional one is left out with its error cleared, and the set-up goes on.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmbeddedTestClock.h"
#include "IVellPyOS.h"
#include "PyCpp.h"
#include "PyStacklessHost.h"
#include "module/VellModuleTable.h"
#include "os/VellOS.h"
#include "os/VellPyOS.h"

extern "C" PyObject* PyInit_vell();

namespace {

std::vector<std::string> s_ran;

// Each records its name and whether an error was pending when it began.
template <bool Succeeds>
bool Entry(PyObject*, VellPyOS&, const char* name) {
  s_ran.push_back(std::string(name) + (PyErr_Occurred() ? " (error pending)" : ""));
  if (!Succeeds) PyErr_SetString(PyExc_ValueError, name);
  return Succeeds;
}
bool OptionalFails(PyObject* m, VellPyOS& p) {
  return Entry<false>(m, p, "optional fails");
}
bool RequiredSucceeds(PyObject* m, VellPyOS& p) {
  return Entry<true>(m, p, "required succeeds");
}
bool RequiredFails(PyObject* m, VellPyOS& p) {
  return Entry<false>(m, p, "required fails");
}
bool Later(PyObject* m, VellPyOS& p) {
  return Entry<true>(m, p, "later");
}

struct PolicyCase {
  const char* name;
  std::vector<VellModuleEntry> entries;
  bool result;
  std::vector<std::string> ran;
};

TEST(ModuleEntries, ARequiredFailureEndsTheSetUpAnOptionalOneIsLeftOut) {
  VellOSInstance();
  PyImport_AppendInittab("stackless", &PyInit_stackless);
  PyImport_AppendInittab("vell", &PyInit_vell);
  Py_Initialize();
  PyCpp::Ref vell = PyCpp::Ref::Steal(PyImport_ImportModule("vell"));
  ASSERT_TRUE(vell && PyOS) << "vell did not start";
  VellPyOS& pyos = *static_cast<VellPyOS*>(PyOS);

  const PolicyCase cases[] = {
      {"optional failure",
       {{"a", &OptionalFails, false}, {"b", &RequiredSucceeds, true}},
       true,
       {"optional fails", "required succeeds"}},
      {"required failure",
       {{"a", &RequiredSucceeds, true}, {"b", &RequiredFails, true}, {"c", &Later, true}},
       false,
       {"required succeeds", "required fails"}},
  };
  for (const PolicyCase& c : cases) {
    s_ran.clear();
    PyCpp::Ref scratch = PyCpp::Ref::Steal(PyModule_New("scratch"));
    EXPECT_EQ(VellSetUpModuleEntries(scratch.get(), pyos, c.entries), c.result) << c.name;
    EXPECT_EQ(s_ran, c.ran) << c.name;
    EXPECT_EQ(PyErr_ExceptionMatches(PyExc_ValueError) != 0, !c.result) << c.name;
    PyErr_Clear();
  }
}

}  // namespace
