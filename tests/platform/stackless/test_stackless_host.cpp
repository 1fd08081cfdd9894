// The host functions of the tasklet runtime, driven from native code with an embedded
// interpreter: the bounded run, escaped errors, the switch callback, block traps and the
// I/O completion queue.
#include <PyStacklessHost.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZorStackTrace.h"

#if defined(__SANITIZE_ADDRESS__)
// The interpreter keeps some memory past finalisation by design; our own leaks still count.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libpython3.11.so\n"
         // greenlet keeps the main thread's state past finalisation
         "leak:_greenlet\n";
}
#endif

namespace {

// Fake interpreter ticks, advanced by the tasklets through `hosttest.advance(n)`.
int64_t g_fakeTicks = 0;
// Installed through PySys_SetTickCountSource, this makes time stand still unless a tasklet calls
// advance, so budget tests do not depend on the speed of the machine.
int64_t FakeTicks() {
  return g_fakeTicks;
}

PyObject* Advance(PyObject*, PyObject* arg) {
  g_fakeTicks += PyLong_AsLongLong(arg);
  Py_RETURN_NONE;
}

// A native waiter: receives on the channel and reports how the receive ended.
PyObject* NativeReceive(PyObject*, PyObject* channel) {
  PyObject* value = PyChannel_Receive(channel);
  if (value != nullptr) {
    return value;
  }
  // The type must be examined before PyErr_Clear discards it. Returning text instead of raising
  // lets the killed tasklet go on and record the outcome.
  bool killed = PyErr_ExceptionMatches(PyExc_TaskletExit);
  PyErr_Clear();
  return PyUnicode_FromString(killed ? "TaskletExit" : "other error");
}

// Captures the calling stack (as an assertion does) and answers whether the first frame
// names this function.
PyObject* CaptureStack(PyObject*, PyObject*) {
  ZorCallStack stack;
  ZorGetStackTrace(stack);
  char symbol[512];
  // Entry 0 is passed over and entry 1 looked up, so at least two frames are needed. Searching for
  // a substring works whether or not the symbol text is mangled.
  const bool named = stack.count > 1 &&
                     ZorGetSymbolText(stack.addresses[1], symbol, sizeof symbol) &&
                     strstr(symbol, "CaptureStack") != nullptr;
  return PyBool_FromLong(named);
}

PyMethodDef g_hostTestFunctions[] = {
    {"advance", Advance, METH_O, nullptr},
    {"capture_stack", CaptureStack, METH_NOARGS, nullptr},
    {"native_receive", NativeReceive, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// The -1 says that the module keeps its state in globals and cannot be loaded into several
// interpreters, which fits g_fakeTicks.
PyModuleDef g_hostTestModule = {PyModuleDef_HEAD_INIT,
                                "hosttest",
                                nullptr,
                                -1,
                                g_hostTestFunctions,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr};
PyObject* InitHostTest() {
  return PyModule_Create(&g_hostTestModule);
}

// One interpreter serves the whole test program: it starts before the first test and is finalised
// after the last. Whatever a test leaves in the runtime is therefore seen by the next one, unless
// the fixture below undoes it.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    // Built-in modules have to be registered before Py_InitializeEx; afterwards the table can no
    // longer be extended.
    PyImport_AppendInittab("stackless", PyInit_stackless);
    PyImport_AppendInittab("hosttest", InitHostTest);
    // 0 keeps Python from installing its signal handlers in the test process.
    Py_InitializeEx(0);
    ASSERT_EQ(PyRun_SimpleString("import stackless, hosttest"), 0);
  }
  void TearDown() override { Py_FinalizeEx(); }
};

// Runs during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of the
// environment, so nothing here may delete it.
const auto* const g_interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Gives each test its own global namespace in the shared interpreter. The tick source, the switch
// callback and the run queue belong to the runtime, so TearDown resets them and SetUp checks that
// only the main tasklet is runnable.
class StacklessHost : public ::testing::Test {
 protected:
  void SetUp() override {
    m_globals = PyDict_New();
    PyDict_SetItemString(m_globals, "__builtins__", PyEval_GetBuiltins());
    Exec("import stackless, hosttest");
    ASSERT_EQ(PyStackless_GetRunCount(), 1);
  }

  void TearDown() override {
    // The tick source and callback are reset before the queue is drained, so leftover tasklets run
    // on real time and do not reach a test's recorder or failing callback.
    PySys_SetTickCountSource(nullptr);
    PyStackless_SetScheduleFastcallback(nullptr);
    // Runs whatever a test left runnable, such as the tasklets behind an expired budget or an
    // escaped exception. With a budget of 0 there is no limit, and the count afterwards must be
    // back to main alone.
    PyObject* rest = PyStackless_RunWatchdogEx(0, 0);
    EXPECT_NE(rest, nullptr);
    Py_XDECREF(rest);
    PyErr_Clear();
    EXPECT_EQ(PyStackless_GetRunCount(), 1);
    Py_CLEAR(m_globals);
  }

  // Runs statements in the test's namespace. The ASSERT ends only this helper, so after a failed
  // script the calling test still goes on; PyErr_Print has by then cleared the exception.
  void Exec(const char* code) {
    PyObject* result = PyRun_String(code, Py_file_input, m_globals, m_globals);
    if (result == nullptr) {
      PyErr_Print();
    }
    ASSERT_NE(result, nullptr) << code;
    Py_DECREF(result);
  }

  // New reference to a global of the test's namespace.
  PyObject* Global(const char* name) { return Py_XNewRef(PyDict_GetItemString(m_globals, name)); }

  // Evaluates an expression and returns its repr, so results can be compared as plain text. A
  // failing expression yields "<error>", which makes the comparison fail readably instead of
  // handing a null on.
  std::string Repr(const char* expression) {
    PyObject* value = PyRun_String(expression, Py_eval_input, m_globals, m_globals);
    if (value == nullptr) {
      PyErr_Print();
      return "<error>";
    }
    PyObject* text = PyObject_Repr(value);
    // The UTF-8 buffer belongs to the text object, so it is copied before the reference is
    // dropped.
    std::string result = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    Py_DECREF(value);
    return result;
  }

  PyObject* m_globals = nullptr;
};

TEST_F(StacklessHost, BoundedRunStopsAtTheFirstSwitchAfterTheBudget) {
  g_fakeTicks = 0;
  PySys_SetTickCountSource(FakeTicks);
  Exec(
      "ran = []\n"
      "def work(i):\n"
      "    hosttest.advance(40)\n"
      "    ran.append(i)\n"
      "for i in range(5):\n"
      "    stackless.tasklet(work)(i)\n");
  // Five tasklets and main, which is counted too.
  ASSERT_EQ(PyStackless_GetRunCount(), 6);

  PyObject* result = PyStackless_RunWatchdogEx(
      100, PY_WATCHDOG_SOFT | PY_WATCHDOG_IGNORE_NESTING | PY_WATCHDOG_TOTALTIMEOUT);
  ASSERT_EQ(result, Py_None);
  Py_DECREF(result);
  // 0 and 40 and 80 ticks are within the budget; at 120 the run stops.
  EXPECT_EQ(Repr("ran"), "[0, 1, 2]");
  // Three of the six have finished, leaving main and two tasklets that never started.
  EXPECT_EQ(PyStackless_GetRunCount(), 3);
  EXPECT_EQ(PySys_GetTickCount(), 120);

  // The budget counts from the start of each run, not from tick 0: this one begins at 120 and ends
  // at 200, so 80 ticks pass and both remaining tasklets finish.
  result = PyStackless_RunWatchdogEx(100, 14);
  ASSERT_EQ(result, Py_None);
  Py_DECREF(result);
  EXPECT_EQ(Repr("ran"), "[0, 1, 2, 3, 4]");
}

TEST_F(StacklessHost, EscapedExceptionIsTheRunsError) {
  Exec(
      "after = []\n"
      "def quits(): raise stackless.TaskletExit\n"
      "def fails(): raise ValueError('from a tasklet')\n"
      "stackless.tasklet(quits)()\n"
      "stackless.tasklet(fails)()\n"
      "stackless.tasklet(after.append)(1)\n");
  // No fake source is installed here, so the budget is in real microseconds: one second, ample for
  // three tiny tasklets.
  PyObject* result = PyStackless_RunWatchdogEx(1'000'000, 14);
  ASSERT_EQ(result, nullptr);
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
  PyErr_Clear();
  // TaskletExit ended its tasklet quietly and the run went on, while ValueError stopped it at
  // once. The third tasklet has not run and is still queued, which makes the count 2 with main.
  EXPECT_EQ(Repr("after"), "[]");
  EXPECT_EQ(PyStackless_GetRunCount(), 2);
}

TEST_F(StacklessHost, TickCountIsMonotonicMicroseconds) {
  timespec before{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  int64_t ticks = PySys_GetTickCount();
  int64_t beforeUs = before.tv_sec * 1'000'000LL + before.tv_nsec / 1000;
  // The clock is read before the ticks and rounded down to microseconds, so the tick count can
  // never be the smaller. The upper bound of a second leaves room for a slow machine.
  EXPECT_GE(ticks, beforeUs);
  EXPECT_LT(ticks - beforeUs, 1'000'000);
}

// Holds bare addresses without references, so a recorded tasklet may be gone by the time it is
// looked at. Compare the entries, but do not dereference them.
std::vector<std::pair<PyObject*, PyObject*>> g_switches;
// 0 reports success; FailingCallback below shows the other case, -1 with an exception set.
int RecordSwitch(PyObject* previous, PyObject* next) {
  g_switches.emplace_back(previous, next);
  return 0;
}

TEST_F(StacklessHost, SwitchCallbackSeesTheLogicalSequence) {
  Exec(
      "channel = stackless.channel()\n"
      "def first():\n"
      "    stackless.schedule()\n"
      "    channel.receive()\n"
      "def second():\n"
      "    pass\n"
      "t1 = stackless.tasklet(first)()\n"
      "t2 = stackless.tasklet(second)()\n");
  PyObject* main = PyStackless_GetCurrent();
  PyObject* t1 = Global("t1");
  PyObject* t2 = Global("t2");
  // Cleared before the callback is installed, as entries from an earlier test would otherwise
  // stand in front.
  g_switches.clear();
  PyStackless_SetScheduleFastcallback(RecordSwitch);

  PyObject* result = PyStackless_RunWatchdogEx(0, 14);
  ASSERT_EQ(result, Py_None);
  Py_DECREF(result);
  using Switch = std::pair<PyObject*, PyObject*>;
  // t1 gives way with schedule, t2 ends and returns the turn to t1, and t1 then blocks on the
  // empty channel. Nothing is runnable any more, so control goes back to main.
  std::vector<Switch> expected = {{main, t1}, {t1, t2}, {t2, t1}, {t1, main}};
  EXPECT_EQ(g_switches, expected);

  // The main tasklet wakes t1 with the default preference: t1 runs at once, then main.
  g_switches.clear();
  ASSERT_EQ(PyChannel_Send(PyDict_GetItemString(m_globals, "channel"), Py_None), 0);
  expected = {{main, t1}, {t1, main}};
  EXPECT_EQ(g_switches, expected);
  Py_DECREF(main);
  Py_DECREF(t1);
  Py_DECREF(t2);
}

// Scenarios of direct switching: the tasklets run in the order the scenario requires, the
// callback sees each logical switch once (one switch between two consecutive visits), and the
// run ends as it must.
struct SwitchScenario {
  const char* name;
  const char* code;        // makes the tasklets (globals) and `log`
  int64_t budget;          // ticks of the bounded run (fake ticks); 0: no budget
  const char* visits;      // who runs, in order, from main's run() back to main
  const char* log;         // repr of `log` afterwards
  PyObject* const* error;  // the exception class the run raises, or null
  int runCount;            // runnable tasklets left, main included
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it the
// struct would be printed as raw bytes.
void PrintTo(const SwitchScenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

// Two sends against two receives, with only the preference changed: -1 runs the receiver at once,
// 1 the sender, and 0 lets the one already running go on. The log is the same each time; the order
// of visits tells them apart.
std::string PingPong(int preference) {
  std::string code = "ch = stackless.channel()\nch.preference = ";
  code.append(std::to_string(preference));
  code.append(
      "\nlog = []\n"
      "def ping():\n"
      "    for i in range(2): ch.send(i)\n"
      "def pong():\n"
      "    for i in range(2): log.append(ch.receive())\n"
      "p = stackless.tasklet(ping)()\n"
      "q = stackless.tasklet(pong)()\n");
  return code;
}
// These strings must stand before the scenario table, which keeps their c_str() pointers. Objects
// in one source file are initialised in the order of definition, and the strings live as long as
// the table.
const std::string g_pingPongReceiverFirst = PingPong(-1);
const std::string g_pingPongNeither = PingPong(0);
const std::string g_pingPongSenderFirst = PingPong(1);

// In ScheduleAmongThree each tasklet is visited three times but logs twice, as the last visit only
// leaves the loop. PingPongReceiverFirst: p blocks sending 0, q takes it and blocks on its second
// receive, p sends 1, q runs at once and ends, and p finishes last. In BudgetExpiresMidQueue the
// ticks reach 40, 80 and 120, so the run stops when c gives way and all three stay runnable,
// making 4 with main.
const SwitchScenario g_switchScenarios[] = {
    {"ScheduleAmongThree",
     "log = []\n"
     "def w(n):\n"
     "    for i in range(2):\n"
     "        log.append(n)\n"
     "        stackless.schedule()\n"
     "a = stackless.tasklet(w)('a')\n"
     "b = stackless.tasklet(w)('b')\n"
     "c = stackless.tasklet(w)('c')\n",
     0, "main a b c a b c a b c main", "['a', 'b', 'c', 'a', 'b', 'c']", nullptr, 1},
    {"PingPongReceiverFirst", g_pingPongReceiverFirst.c_str(), 0, "main p q p q p main", "[0, 1]",
     nullptr, 1},
    {"PingPongNeitherFirst", g_pingPongNeither.c_str(), 0, "main p q p q main", "[0, 1]", nullptr,
     1},
    {"PingPongSenderFirst", g_pingPongSenderFirst.c_str(), 0, "main p q p q p q main", "[0, 1]",
     nullptr, 1},
    {"TaskletEndsWhileOthersWait",
     "ch = stackless.channel()\n"
     "log = []\n"
     "w = stackless.tasklet(lambda: log.append(ch.receive()))()\n"
     "e = stackless.tasklet(lambda: log.append('ended'))()\n"
     "s = stackless.tasklet(lambda: ch.send('sent'))()\n",
     0, "main w e s w s main", "['ended', 'sent']", nullptr, 1},
    {"KillOfTheNextInTheQueue",
     "log = []\n"
     "def victim():\n"
     "    try:\n"
     "        stackless.schedule()\n"
     "    except stackless.TaskletExit:\n"
     "        log.append('killed')\n"
     "        raise\n"
     "def killer():\n"
     "    v.kill()\n"
     "    log.append('killer')\n"
     "v = stackless.tasklet(victim)()\n"
     "k = stackless.tasklet(killer)()\n",
     0, "main v k v k main", "['killed', 'killer']", nullptr, 1},
    {"ExceptionEscapesWithTheQueueNonEmpty",
     "log = []\n"
     "def fails():\n"
     "    raise ValueError('from a tasklet')\n"
     "f = stackless.tasklet(fails)()\n"
     "l = stackless.tasklet(lambda: log.append('later'))()\n",
     0, "main f main", "[]", &PyExc_ValueError, 2},
    {"BudgetExpiresMidQueue",
     "log = []\n"
     "def w(n):\n"
     "    hosttest.advance(40)\n"
     "    log.append(n)\n"
     "    stackless.schedule()\n"
     "    log.append(n + ' again')\n"
     "a = stackless.tasklet(w)('a')\n"
     "b = stackless.tasklet(w)('b')\n"
     "c = stackless.tasklet(w)('c')\n",
     100, "main a b c main", "['a', 'b', 'c']", nullptr, 4},
    // Woken while still queued on the channel, the waiter unlinks itself: the queue's reference
    // was the last one, and the wait must not read the freed tasklet afterwards.
    {"WaitUnlinksItsOwnLastReference",
     "import gc, greenlet\n"
     "log = []\n"
     "class Collecting(stackless.tasklet):\n"
     "    def __del__(self):\n"
     "        gc.collect()\n"
     "def body(*steps):\n"
     "    def f(*a, **k):\n"
     "        for s in steps:\n"
     "            try: exec(s, globals())\n"
     "            except Exception as e: log.append(type(e).__name__)\n"
     "    return f\n"
     "C = [stackless.channel(), None]\n"
     "T = [None, None]\n"
     "T[0] = stackless.tasklet(body('C[0].send(-1)'))()\n"
     "T[1] = stackless.tasklet(body('_ = C[0].receive()'))()\n"
     "def inner():\n"
     "    C[0].send_exception(RecursionError, 'inner')\n"
     "try: greenlet.greenlet(inner).switch()\n"
     "except BaseException as e: log.append(type(e).__name__)\n"
     "try: T[1] = Collecting(body('C[1].send(1)'))(None)\n"
     "except BaseException as e: log.append(type(e).__name__)\n"
     "try: C[0].send(object())\n"
     "except BaseException as e: log.append(type(e).__name__)\n",
     0, "main", "['AttributeError']", &PyExc_RuntimeError, 1},
};

class DirectSwitching : public StacklessHost, public ::testing::WithParamInterface<SwitchScenario> {
 protected:
  // The name of a recorded tasklet: main, or the global that holds it. Compared by address
  // only: a recorded tasklet may have died since.
  std::string NameOf(PyObject* tasklet) {
    PyObject* main = PyRun_String("stackless.getmain()", Py_eval_input, m_globals, m_globals);
    Py_XDECREF(main);  // the main tasklet lives as long as the runtime
    if (tasklet == main) {
      return "main";
    }
    PyObject* key;
    PyObject* value;
    Py_ssize_t position = 0;
    // The dictionary's keys and values are borrowed here, and nothing in the loop may change the
    // dictionary. The first global that refers to the tasklet supplies the name.
    while (PyDict_Next(m_globals, &position, &key, &value)) {
      if (value == tasklet) {
        return PyUnicode_AsUTF8(key);
      }
    }
    // An address that no global holds shows up as "?" in the visits, so the mismatch can be read
    // in the failure text.
    return "?";
  }
};

TEST_P(DirectSwitching, RunsInOrderAndTellsEachSwitchOnce) {
  const SwitchScenario& scenario = GetParam();
  g_fakeTicks = 0;
  PySys_SetTickCountSource(FakeTicks);
  // The script runs before the recorder is installed. Some scenarios already switch while being
  // set up, and those switches are not part of the expected visits.
  Exec(scenario.code);
  g_switches.clear();
  PyStackless_SetScheduleFastcallback(RecordSwitch);
  PyObject* result = PyStackless_RunWatchdogEx(scenario.budget, 14);
  // The recorder is taken out before NameOf and Repr run Python code, so g_switches holds the
  // bounded run and nothing else.
  PyStackless_SetScheduleFastcallback(nullptr);
  if (scenario.error != nullptr) {
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(*scenario.error));
    // The exception has to go before more Python is run, since Repr must not start with an error
    // pending.
    PyErr_Clear();
  } else {
    EXPECT_EQ(result, Py_None);
  }
  Py_XDECREF(result);
  // A run that cannot start (its deadlock is raised in main) switches nowhere.
  std::string visits = g_switches.empty() ? "main" : NameOf(g_switches.front().first);
  for (size_t i = 0; i < g_switches.size(); ++i) {
    if (i > 0) {
      // Each switch must leave the tasklet that the one before it entered. A missing or doubled
      // report breaks this chain even if the names happen to look right.
      EXPECT_EQ(g_switches[i].first, g_switches[i - 1].second) << "switch " << i;
    }
    // Going on with the same tasklet is not a switch and must not be reported as one.
    EXPECT_NE(g_switches[i].first, g_switches[i].second) << "switch " << i;
    visits.push_back(' ');
    visits.append(NameOf(g_switches[i].second));
  }
  // The text is the first tasklet left, then each tasklet entered: main to f and f to main read
  // "main f main".
  EXPECT_EQ(visits, scenario.visits);
  EXPECT_EQ(Repr("log"), scenario.log);
  EXPECT_EQ(PyStackless_GetRunCount(), scenario.runCount);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DirectSwitching, ::testing::ValuesIn(g_switchScenarios),
                         [](const ::testing::TestParamInfo<SwitchScenario>& info) {
                           // GoogleTest puts this in the test's name, so scenario names must be
                           // unique and made of letters and digits only, without spaces.
                           return std::string(info.param.name);
                         });

int FailingCallback(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_RuntimeError, "callback failed");
  return -1;
}

TEST_F(StacklessHost, FailingCallbackDoesNotStopTheScheduler) {
  Exec("done = []\nstackless.tasklet(done.append)(1)\n");
  PyStackless_SetScheduleFastcallback(FailingCallback);
  PyObject* result = PyStackless_RunWatchdogEx(0, 14);
  EXPECT_EQ(result, Py_None);
  Py_XDECREF(result);
  // The callback's error must neither become the result of the run nor stay pending for the next
  // Python call.
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_EQ(Repr("done"), "[1]");
}

TEST_F(StacklessHost, TaskletFunctions) {
  PyObject* main = PyStackless_GetCurrent();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(PyTasklet_IsMain(main), 1);
  EXPECT_EQ(PyStackless_GetCurrentId(), 0);
  EXPECT_EQ(PyTasklet_GetBlockTrap(main), 0);
  // A tasklet with its block trap set may not wait: the receive below finds an empty channel and
  // fails with RuntimeError at once.
  ASSERT_EQ(PyTasklet_SetBlockTrap(main, 1), 0);
  EXPECT_EQ(PyTasklet_GetBlockTrap(main), 1);
  PyObject* channel = PyChannel_New(nullptr);
  EXPECT_EQ(PyChannel_Receive(channel), nullptr);
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
  PyErr_Clear();
  // The main tasklet outlives this test, so a trap left on would make later tests fail when main
  // has to block.
  PyTasklet_SetBlockTrap(main, 0);
  // Three answers are possible: 1, 0, and -1 with an exception set for an object that is no
  // tasklet.
  EXPECT_EQ(PyTasklet_IsMain(Py_None), -1);
  PyErr_Clear();
  // Wrong or missing arguments from native code are type errors, never a crash.
  EXPECT_EQ(PyChannel_SendException(channel, nullptr, nullptr), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
  PyErr_Clear();
  EXPECT_EQ(PyChannel_Send(nullptr, Py_None), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
  PyErr_Clear();
  // The refused receive and sends must not have left anyone queued on the channel.
  EXPECT_EQ(PyChannel_GetBalance(channel), 0);

  Exec(
      "seen = []\n"
      "def body(a, b=0):\n"
      "    seen.append((stackless.getcurrent().id, stackless.getcurrent().is_main, a, b))\n"
      "t = stackless.tasklet(body)\n");
  PyObject* tasklet = Global("t");
  EXPECT_EQ(PyTasklet_IsMain(tasklet), 0);
  PyObject* args = Py_BuildValue("(i)", 1);
  PyObject* kwargs = Py_BuildValue("{s:i}", "b", 2);
  // Creating a tasklet without calling it does not schedule it. Setup binds the arguments and
  // makes it runnable, so the Insert that follows must not queue it again: the count is 2, not 3.
  ASSERT_EQ(PyTasklet_Setup(tasklet, args, kwargs), 0);
  ASSERT_EQ(PyTasklet_Insert(tasklet), 0);  // already scheduled: nothing
  EXPECT_EQ(PyStackless_GetRunCount(), 2);
  PyObject* result = PyStackless_RunWatchdogEx(0, 14);
  Py_XDECREF(result);
  EXPECT_EQ(Repr("seen[0][1:]"), "(False, 1, 2)");
  EXPECT_EQ(Repr("seen[0][0] == t.id and t.id > 0"), "True");
  // The reference from Global keeps the finished tasklet valid, so its state can still be queried.
  EXPECT_EQ(PyTasklet_Alive(tasklet), 0);
  Py_DECREF(args);
  Py_DECREF(kwargs);
  Py_DECREF(tasklet);
  Py_DECREF(channel);
  Py_DECREF(main);
}

// What a block-trap scope does on a thread without tasklets: it asks for the current tasklet,
// gets none and must find no error pending.
TEST_F(StacklessHost, NoTaskletIsCurrentOnAnotherThread) {
  // Each variable starts with a value that the checks at the end reject, so a worker that never
  // wrote its answer cannot pass. An id of 0 would mean the main tasklet.
  PyObject* current = reinterpret_cast<PyObject*>(1);
  int64_t id = 0;
  bool errorLeft = true;
  bool getcurrentRefused = false;
  // The GIL must be released around the thread. Otherwise the worker would wait for it in
  // PyGILState_Ensure while this thread waits in join, and neither could go on.
  Py_BEGIN_ALLOW_THREADS std::thread worker([&] {
    PyGILState_STATE gil = PyGILState_Ensure();
    current = PyStackless_GetCurrent();
    id = PyStackless_GetCurrentId();
    errorLeft = PyErr_Occurred() != nullptr;
    // The Python function still refuses, as every other operation does there.
    PyObject* module = PyImport_ImportModule("stackless");
    PyObject* result =
        module != nullptr ? PyObject_CallMethod(module, "getcurrent", nullptr) : nullptr;
    // The exception is matched before PyErr_Clear, and the clear comes before the GIL is given
    // back, so the worker leaves no error behind.
    getcurrentRefused = result == nullptr && PyErr_ExceptionMatches(PyExc_RuntimeError);
    PyErr_Clear();
    Py_XDECREF(result);
    Py_XDECREF(module);
    PyGILState_Release(gil);
  });
  worker.join();
  Py_END_ALLOW_THREADS EXPECT_EQ(current, nullptr);
  EXPECT_EQ(id, -1);
  EXPECT_FALSE(errorLeft);
  EXPECT_TRUE(getcurrentRefused);
}

TEST_F(StacklessHost, CallMethodMain) {
  Exec(
      "class Host:\n"
      "    def StacklessMain(self, n):\n"
      "        return ('main', n, stackless.getcurrent().is_main)\n"
      "host = Host()\n");
  PyObject* host = Global("host");
  // The format builds the argument tuple as in Py_BuildValue, so "(i)" with 5 calls
  // StacklessMain(5). The method sees itself running in the main tasklet.
  PyObject* result = PyStackless_CallMethod_Main(host, "StacklessMain", "(i)", 5);
  ASSERT_NE(result, nullptr);
  PyObject* text = PyObject_Repr(result);
  EXPECT_STREQ(PyUnicode_AsUTF8(text), "('main', 5, True)");
  Py_DECREF(text);
  Py_DECREF(result);
  // A null format means a call without arguments. The lookup fails first here, so the error is
  // AttributeError.
  EXPECT_EQ(PyStackless_CallMethod_Main(host, "Missing", nullptr), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError));
  PyErr_Clear();
  // A null object, and a null method name further down, are reported as SystemError instead of
  // being dereferenced.
  EXPECT_EQ(PyStackless_CallMethod_Main(nullptr, "StacklessMain", nullptr), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_SystemError));
  PyErr_Clear();
  EXPECT_EQ(PyStackless_CallMethod_Main(host, nullptr, nullptr), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_SystemError));
  PyErr_Clear();
  Py_DECREF(host);
}

// The tasklet blocks inside native code, and kill makes that pending receive return null with
// TaskletExit set. NativeReceive turns it into text, so the lambda finishes normally and appends
// it.
TEST_F(StacklessHost, NativeReceiveOfAKilledTaskletFailsWithTaskletExit) {
  Exec(
      "channel = stackless.channel()\n"
      "outcome = []\n"
      "t = stackless.tasklet(lambda: outcome.append(hosttest.native_receive(channel)))()\n"
      "stackless.run()\n"
      "t.kill()\n");
  EXPECT_EQ(Repr("outcome"), "['TaskletExit']");
  // A balance of -1 would mean that the killed receiver was still queued on the channel.
  EXPECT_EQ(Repr("channel.balance"), "0");
}

// A tasklet's stack is its greenlet's slice of the thread's stack: past it lie frames of
// other greenlets, saved away and overwritten. Capture stays within the slice.
TEST_F(StacklessHost, StackCaptureInsideATaskletSwitchedOutAndBack) {
  Exec(
      "channel = stackless.channel()\n"
      "named = []\n"
      "def body(depth):\n"
      "    if depth:\n"
      "        return body(depth - 1)\n"
      "    named.append(hosttest.capture_stack())\n"
      "    channel.receive()\n"
      "    named.append(hosttest.capture_stack())\n"
      "    stackless.schedule()\n"
      "    named.append(hosttest.capture_stack())\n"
      "def deeper(n, then):\n"
      "    return deeper(n - 1, then) if n else then()\n"
      "def start():\n"
      "    for depth in (0, 5, 40):\n"
      "        stackless.tasklet(body)(depth)\n"
      "    stackless.run()\n"
      "def wake():\n"
      "    while channel.balance < 0:\n"
      "        channel.send(None)\n"
      "    stackless.run()\n"
      // Started from deep in the main tasklet's stack, resumed from near its top and from
      // deeper still: what lies past each tasklet's slice differs every time.
      "deeper(60, start)\n"
      "wake()\n"
      "deeper(100, stackless.run)\n"
      "named.append(hosttest.capture_stack())\n");
  // Three tasklets capture three times each: before the receive, after it, and after the schedule.
  // The last capture, made by main, brings the total to 10.
  EXPECT_EQ(Repr("named.count(True), len(named)"), "(10, 10)");
}

// Atomic because the completion it counts is posted by a worker thread while the test reads it
// from its own.
std::atomic<int> g_scheduledCalls{0};
void OnTaskletScheduled(bool force) {
  EXPECT_FALSE(force);
  ++g_scheduledCalls;
}

// Polls with a timeout of 0, so it answers at once. It does not read from the descriptor and
// leaves a pending wake-up in place.
bool WakeupEventReadable() {
  pollfd entry{PyStacklessIoGetWakeupEventHandle(), POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

TEST_F(StacklessHost, CompletionFromAThreadWakesTheWaiterAfterDispatch) {
  // After this script the tasklet is blocked on the channel, so a receiver is waiting before the
  // request is posted.
  Exec(
      "channel = stackless.channel()\n"
      "got = []\n"
      "stackless.tasklet(lambda: got.append(channel.receive()))()\n"
      "stackless.run()\n");
  PyObject* channel = Global("channel");
  PyStacklessIoRequest* request = PyStacklessIoRequestNew(channel);
  ASSERT_NE(request, nullptr);
  // The counter is shared by the whole program, so it starts afresh here.
  g_scheduledCalls = 0;
  TioSetOnTaskletScheduledCallback(OnTaskletScheduled);
  ASSERT_GE(PyStacklessIoGetWakeupEventHandle(), 0);
  // The first field tells the callee how large the caller's struct is; the next test shows that
  // too small a value is refused.
  PyStacklessIoStatus status{sizeof status, 0, 0};
  ASSERT_EQ(PyStacklessIoGetStatus(&status), 0);  // consumes any earlier wake-up
  EXPECT_FALSE(WakeupEventReadable());

  // The worker posts without taking the GIL, so posting must not depend on holding it. The join
  // guarantees that the post is complete before the checks.
  Py_BEGIN_ALLOW_THREADS std::thread worker([request] { PyStacklessIoRequestPost(request, 42); });
  worker.join();
  Py_END_ALLOW_THREADS

      EXPECT_EQ(g_scheduledCalls.load(), 1);
  EXPECT_TRUE(WakeupEventReadable());
  // Asking for the status consumes the wake-up but not the completion: one is still queued while
  // the descriptor is no longer readable.
  ASSERT_EQ(PyStacklessIoGetStatus(&status), 0);
  EXPECT_EQ(status.queued, 1u);
  EXPECT_EQ(status.held, 0u);
  EXPECT_FALSE(WakeupEventReadable());
  EXPECT_EQ(Repr("(got, channel.balance)"), "([], -1)");  // nothing happens before the dispatch

  // Returns how many completions were delivered. The dispatch only makes the waiter runnable,
  // hence a count of 2 with main; the value reaches got in the run after it.
  EXPECT_EQ(PyStacklessIoDispatchEvents("PumpPython"), 1);
  EXPECT_EQ(PyStackless_GetRunCount(), 2);
  PyObject* result = PyStackless_RunWatchdogEx(0, 14);
  Py_XDECREF(result);
  EXPECT_EQ(Repr("got"), "[42]");
  // The callback is global and the fixture does not reset it, so the test has to remove it itself.
  TioSetOnTaskletScheduledCallback(nullptr);
  Py_DECREF(channel);
}

TEST_F(StacklessHost, CompletionWaitsForItsReceiverAndOrphansAreDropped) {
  Exec("channel = stackless.channel()\ngot = []\n");
  PyObject* channel = Global("channel");
  PyStacklessIoRequest* early = PyStacklessIoRequestNew(channel);
  ASSERT_EQ(PyStacklessIoRequestPost(early, 7), 0);
  EXPECT_EQ(TioWakeupTasklets(), 0);  // no receiver yet: held
  PyStacklessIoStatus status{sizeof status, 0, 0};
  ASSERT_EQ(PyStacklessIoGetStatus(&status), 0);
  // The undelivered completion has moved from queued to held, where it waits for a receiver
  // instead of being lost.
  EXPECT_EQ(status.queued, 0u);
  EXPECT_EQ(status.held, 1u);

  Exec("stackless.tasklet(lambda: got.append(channel.receive()))()\nstackless.run()\n");
  // A receiver is blocked now, so the next wake-up delivers the held 7 without a new post.
  EXPECT_EQ(TioWakeupTasklets(), 1);
  PyObject* result = PyStackless_RunWatchdogEx(0, 14);
  Py_XDECREF(result);
  EXPECT_EQ(Repr("got"), "[7]");

  // A completion whose channel nobody else holds any more is dropped at dispatch.
  PyObject* lonely = PyChannel_New(nullptr);
  PyStacklessIoRequest* orphan = PyStacklessIoRequestNew(lonely);
  // From here on only the request keeps the channel alive, so no receiver can ever turn up for it.
  Py_DECREF(lonely);
  ASSERT_EQ(PyStacklessIoRequestPost(orphan, 1), 0);
  EXPECT_EQ(PyStacklessIoDispatchEvents("test"), 0);
  ASSERT_EQ(PyStacklessIoGetStatus(&status), 0);
  // Both counts are 0: the orphan was dropped and not put among the held completions, where it
  // would have stayed for good.
  EXPECT_EQ(status.queued + status.held, 0u);

  // 4 bytes cannot hold the struct's fields, so the call fails instead of writing past what the
  // caller claims to have.
  PyStacklessIoStatus tooSmall{4, 0, 0};
  EXPECT_EQ(PyStacklessIoGetStatus(&tooSmall), -1);
  // A request that is never posted is not consumed by any dispatch, so it has to be given back
  // through the discard call.
  PyStacklessIoRequestDiscard(PyStacklessIoRequestNew(channel));
  Py_DECREF(channel);
}

}  // namespace

namespace {

// Left blocked on purpose: finalising the interpreter afterwards must not crash.
TEST_F(StacklessHost, TaskletLeftBlockedAtFinalisation) {
  // The channel hangs on sys and not on the test's globals, which TearDown releases, so the
  // blocked tasklet is still there when the interpreter is finalised. A blocked tasklet is not
  // runnable, so the run count in TearDown is still 1.
  Exec(
      "import sys\n"
      "sys.left_blocked = stackless.channel()\n"
      "stackless.tasklet(sys.left_blocked.receive)()\n"
      "stackless.run()\n");
  EXPECT_EQ(Repr("sys.left_blocked.balance"), "-1");
}

}  // namespace
