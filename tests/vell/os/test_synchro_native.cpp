// Synchro against an embedded interpreter on an injected clock: the lateness line of a sleeper
// woken long after its time, and the shutdown that ends every waiting tasklet.
#include <Python.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "EmbeddedTestClock.h"
#include "PyCpp.h"
#include "PyStacklessHost.h"
#include "ZorLog.h"
#include "os/Synchro.h"
#include "os/VellClock.h"
#include "os/VellOS.h"

namespace {

std::mutex s_linesMutex;
std::vector<std::string> s_synchroLines;

void CaptureSynchro(ZorLogChannel_t& channel, ZOR::LogType, uint32_t, const char* text) {
  if (std::strcmp(channel.object, "Synchro") != 0) return;
  std::lock_guard lock(s_linesMutex);
  s_synchroLines.push_back(text);
}

class SynchroNative : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FakeClock::Install();
    VellOSInstance();
    // The runtime is linked in already; the interpreter finds it by name.
    PyImport_AppendInittab("stackless", &PyInit_stackless);
    Py_Initialize();
    ZOR::RegisterLogListener(&CaptureSynchro, 0, true, 1);
  }
  static void TearDownTestSuite() {
    ZOR::UnregisterLogListener(&CaptureSynchro);
    Py_FinalizeEx();
  }

  // The test's functions refer to its globals: the cycle is broken here, not left to the end.
  void TearDown() override { PyDict_Clear(m_globals.get()); }

  void SetUp() override {
    m_synchro = PyCpp::Ref::Steal(SynchroNew());
    ASSERT_TRUE(m_synchro) << "no Synchro";
    m_globals = PyCpp::Ref::Steal(PyDict_New());
    PyDict_SetItemString(m_globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(m_globals.get(), "synchro", m_synchro.get());
    s_synchroLines.clear();
  }

  // Runs Python statements with `synchro` and `stackless` at hand.
  void Run(const char* code) {
    PyCpp::Ref result =
        PyCpp::Ref::Steal(PyRun_String(code, Py_file_input, m_globals.get(), m_globals.get()));
    if (!result) PyErr_Print();
    ASSERT_TRUE(result) << code;
  }

  PyObject* Global(const char* name) { return PyDict_GetItemString(m_globals.get(), name); }

  PyCpp::Ref m_synchro;
  PyCpp::Ref m_globals;
};

TEST_F(SynchroNative, ASleeperWokenMoreThan50sLateIsReported) {
  const std::pair<int64_t, bool> cases[] = {{60, true}, {50, false}};
  for (const auto& [secondsLate, reported] : cases) {
    s_synchroLines.clear();
    int64_t now;
    float delta;
    VellOSInstance().ComputeTimeValues(now, delta);  // the frame starts now
    Run("import stackless\n"
        "woken = []\n"
        "def sleeper():\n"
        "    synchro.Sleep(0)\n"
        "    woken.append(1)\n"
        "stackless.tasklet(sleeper)()\n"
        "stackless.run()\n");
    FakeClock::trueMicroseconds += secondsLate * 1'000'000;  // the process stood still
    SynchroTick(m_synchro.get());
    Run("stackless.run()\nassert woken == [1]\n");
    bool found = false;
    for (const std::string& line : s_synchroLines)
      found |= line.find("late (") != std::string::npos;
    EXPECT_EQ(found, reported) << secondsLate << " s late";
  }
}

TEST_F(SynchroNative, ShutdownEndsYieldersAndSleepersWithTaskletExit) {
  Run("import stackless\n"
      "ended = []\n"
      "def waiter(wait):\n"
      "    try:\n"
      "        wait()\n"
      "    except stackless.TaskletExit as e:\n"
      "        ended.append(str(e))\n"
      "        raise\n"
      "for wait in (synchro.Yield, synchro.Yield, lambda: synchro.Sleep(60000),\n"
      "             lambda: synchro.SleepSim(60000)):\n"
      "    stackless.tasklet(waiter)(wait)\n"
      "stackless.run()\n");
  SynchroShutdown(m_synchro.get());
  Run("stackless.run()\n"
      "assert ended == ['Synchro is shutting down'] * 4, ended\n"
      "def after():\n"
      "    global results\n"
      "    results = (synchro.Sleep(10), synchro.Yield())\n"
      "stackless.tasklet(after)()\n"
      "stackless.run()\n"
      "assert results == (None, None)\n"
      "assert synchro.tickers is None and synchro.sleepers == []\n");
}

}  // namespace
