// The Python side as native code meets it, against an embedded interpreter on an injected
// clock: timeslice records, error reports, events to Python and tickers.
#include <Python.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ITaskletTimer.h"
#include "IVellEventListener.h"
#include "IVellPyOS.h"
#include "EmbeddedTestClock.h"
#include "PyCpp.h"
#include "PyStacklessHost.h"
#include "VellClass.h"
#include "VellObjectHeader.h"
#include "FakeTelemetry.h"
#include "ZORMemory.h"
#include "ZorTelemetry.h"
#include "ZorLog.h"
#include "os/PythonEvents.h"
#include "os/TaskletTimer.h"
#include "os/VellClock.h"
#include "os/VellOS.h"
#include "os/VellPyOS.h"
#include "python/VellDecoHooks.h"
#include "python/VellPythonObject.h"

// Registered below as a built-in module, so the embedded interpreter imports vell from this
// program and not from a library on disk.
extern "C" PyObject* PyInit_vell();

namespace {

struct LogLine {
  std::string object;
  ZOR::LogType type;
  std::string text;
};

// Taken by Capture for each line it stores and by the tests when they clear the list.
std::mutex s_linesMutex;
std::vector<LogLine> s_lines;

void Capture(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t, const char* text) {
  std::lock_guard lock(s_linesMutex);
  // A channel may have no object; a std::string cannot be built from null, so such lines are kept
  // under an empty name.
  s_lines.push_back({channel.object ? channel.object : "", type, text});
}

// The captured lines of one channel object.
std::vector<LogLine> Lines(const char* object) {
  // The lines are copied out under the lock, so a test can examine them while further logging adds
  // to s_lines.
  std::lock_guard lock(s_linesMutex);
  std::vector<LogLine> found;
  for (const LogLine& line : s_lines)
    if (line.object == object) found.push_back(line);
  return found;
}

// One interpreter serves the whole suite, while each test gets its own globals and an emptied line
// list. The OS object, PyOS and its timer are shared, so a test that changes their settings has to
// put them back.
class PyOSNative : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake sources must be in place before VellOSInstance() builds the OS object, or its first
    // readings would come from the real clock and not fit the later ones.
    FakeClock::Install();
    VellOSInstance();
    // Built-in modules can be added to the table only before Py_Initialize.
    PyImport_AppendInittab("stackless", &PyInit_stackless);
    PyImport_AppendInittab("vell", &PyInit_vell);
    Py_Initialize();
    // Found relative to this source file, so the tests do not depend on the working directory.
    const std::string scripts =
        (std::filesystem::path(__FILE__).parent_path() / "../../../src/runhost/scripts").string();
    PyCpp::Ref vell = PyCpp::Ref::Steal(PyImport_ImportModule("vell"));
    if (!vell) PyErr_Print();
    // PySys_GetObject returns a borrowed reference. Steal would drop a count that is not ours at
    // the end of the scope, which is why the holder is released below.
    PyCpp::Ref path = PyCpp::Ref::Steal(PySys_GetObject("path"));
    PyList_Insert(PySys_GetObject("path"), 0, PyUnicode_FromString(scripts.c_str()));
    (void)path.release();
    ZOR::RegisterLogListener(&Capture, 0, true, 1);
  }
  // The interpreter is not finalised here; Python objects held by the shared OS side stay valid
  // until the process ends.
  static void TearDownTestSuite() { ZOR::UnregisterLogListener(&Capture); }

  void SetUp() override {
    // A fatal failure here skips the test body, which uses PyOS without checking it.
    ASSERT_TRUE(PyOS && PyOS->GetModule()) << "vell did not start";
    m_globals = PyCpp::Ref::Steal(PyDict_New());
    PyDict_SetItemString(m_globals.get(), "__builtins__", PyEval_GetBuiltins());
    Run("import vell, stackless, sys\n");
    // Cleared after the import, so lines from it and from the previous test's TearDown do not
    // count.
    std::lock_guard lock(s_linesMutex);
    s_lines.clear();
  }
  void TearDown() override {
    // The handler may be a function of this test; it has to go before the globals it uses are
    // emptied.
    Run("vell.pyos.exceptionHandler = None\n");
    // Functions defined by a test refer back to this dict, so dropping our reference would leave a
    // cycle. Clearing it lets them go now.
    PyDict_Clear(m_globals.get());
  }

  // Runs the source as a module body named <string> whose lines count from 1, which the stack
  // tests rely on. The ASSERT returns from Run alone: the calling test is marked failed but goes
  // on.
  void Run(const char* code) {
    PyCpp::Ref result =
        PyCpp::Ref::Steal(PyRun_String(code, Py_file_input, m_globals.get(), m_globals.get()));
    if (!result) PyErr_Print();
    ASSERT_TRUE(result) << code;
  }
  // A borrowed reference, or null when the name is not defined; it lasts as long as the dict keeps
  // the entry.
  PyObject* Global(const char* name) { return PyDict_GetItemString(m_globals.get(), name); }
  // PyOS is the interface; the tests also need members of the class behind it, such as the timer
  // and the streams.
  VellPyOS& Side() { return *static_cast<VellPyOS*>(PyOS); }

  PyCpp::Ref m_globals;
};

// ---- The timeslice record ----------------------------------------------------------------

struct TimesliceCase {
  const char* what;
  // In milliseconds; 0 turns the check off.
  int32_t limit;
  int64_t heldMs;
  const char* record;  // null: no record
  int32_t count;       // the context's count in taskletWarnings afterwards (0: no entry)
};

TEST_F(PyOSNative, ASwitchAfterAContextHeldPastTheLimitLogsOneRecord) {
  // The rows build on one another, as the timer remembers A's longest time. 250 is recorded, 220
  // is not longer and stays silent, 300 is recorded and raises the count to 2. With the check off
  // even 5000 leaves no trace, so 400 is still the longest in the last row.
  const TimesliceCase cases[] = {
      {"250 ms over 200", 200, 250,
       "!! timeslice \"time\": 250, \"order\": 1, \"what\": \"switching to\", \"new\": \"None\", "
       "\"old\": \"A\"",
       1},
      {"a shorter repeat", 200, 220, nullptr, 1},
      {"a longer repeat", 200, 300,
       "!! timeslice \"time\": 300, \"order\": 1, \"what\": \"switching to\", \"new\": \"None\", "
       "\"old\": \"A\"",
       2},
      {"0 turns the checks off", 0, 5000, nullptr, 2},
      {"four times the limit is order 2", 100, 400,
       "!! timeslice \"time\": 400, \"order\": 2, \"what\": \"switching to\", \"new\": \"None\", "
       "\"old\": \"A\"",
       3},
  };
  TaskletTimer& timer = Side().taskletTimer;
  timer.Reset();
  for (const TimesliceCase& c : cases) {
    {
      std::lock_guard lock(s_linesMutex);
      s_lines.clear();
    }
    timer.timesliceWarning = c.limit;
    // Starts the measurement afresh, so heldMs alone decides the row.
    timer.MarkSwitchTime();
    PyCpp::Ref previous = PyCpp::Ref::Steal(timer.EnterContextByName("A", 0));
    FakeClock::AdvanceMs(c.heldMs);
    // SwitchTo returns the context being left as a new reference, which the holder drops.
    PyCpp::Ref left = PyCpp::Ref::Steal(timer.SwitchTo(1));
    EXPECT_STREQ(PyUnicode_AsUTF8(left.get()), "A") << c.what;
    const std::vector<LogLine> lines = Lines("TaskletTimer");
    if (c.record) {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0].text, c.record) << c.what;
      EXPECT_EQ(lines[0].type, ZOR::LOGTYPE_WARN);
    } else {
      EXPECT_TRUE(lines.empty()) << c.what << ": " << lines[0].text;
    }
    PyCpp::Ref key = PyCpp::Ref::Steal(PyUnicode_FromString("A"));
    // A borrowed reference. The entry made by the first row outlives the silent ones, so it must
    // be found in each row.
    PyObject* entry = PyDict_GetItem(timer.taskletWarnings, key.get());
    ASSERT_TRUE(entry) << c.what;
    EXPECT_EQ(PyLong_AsLong(PyTuple_GET_ITEM(entry, 1)), c.count) << c.what;
  }
  // Back to the limit the other tests expect.
  timer.timesliceWarning = 200;
}

TEST_F(PyOSNative, TheProfileRecordNamesTheOpenContextsInnermostLast) {
  // A timer of its own, so switching on the active mode does not touch the one PyOS uses. It is
  // reference counted and released by Unlock at the end.
  auto* timer = VellNew<RootRefLockWR<TaskletTimer>>();
  timer->active = true;
  timer->Reset();
  // Makes 5 the current tasklet, so both contexts are opened on its stack and can be found again
  // when it is switched back in.
  PyCpp::Ref none = PyCpp::Ref::Steal(timer->SwitchTo(5));
  PyCpp::Ref outer = PyCpp::Ref::Steal(timer->EnterContextByName("outer", 0));
  PyCpp::Ref inner = PyCpp::Ref::Steal(timer->EnterContextByName("inner", 0));
  FakeClock::AdvanceMs(250);
  PyCpp::Ref left = PyCpp::Ref::Steal(timer->SwitchTo(0));
  EXPECT_STREQ(PyUnicode_AsUTF8(left.get()), "inner");
  const std::vector<LogLine> lines = Lines("TaskletTimer");
  ASSERT_EQ(lines.size(), 1u);
  // In active mode the record lists the stack in place of "old" and "new". stack_1 is the
  // innermost context and is written last.
  EXPECT_EQ(lines[0].text,
            "!! timeslice \"time\": 250, \"order\": 1, \"inframe\": 250, \"next\": None, "
            "\"stack_2\": \"'outer'\", \"stack_1\": \"'inner'\"");
  // Back on the tasklet, its contexts are still open.
  PyCpp::Ref back = PyCpp::Ref::Steal(timer->SwitchTo(5));
  PyCpp::Ref current = PyCpp::Ref::Steal(timer->GetCurrentContext());
  EXPECT_STREQ(PyUnicode_AsUTF8(current.get()), "inner");
  timer->Unlock();
}

TEST_F(PyOSNative, EnteringAndReturningRestoreTheInterruptedContext) {
  TaskletTimer& timer = Side().taskletTimer;
  timer.Reset();
  PyCpp::Ref noContext = PyCpp::Ref::Steal(timer.GetCurrentContext());
  // With nothing entered the current context reads as this text, while entering from that state
  // gives back None.
  EXPECT_STREQ(PyUnicode_AsUTF8(noContext.get()), "<NO CONTEXT>");
  PyCpp::Ref outer = PyCpp::Ref::Steal(timer.EnterContextByName("outer", 0));
  EXPECT_EQ(outer.get(), Py_None);
  PyCpp::Ref inner = PyCpp::Ref::Steal(timer.EnterContextByName("inner", 0));
  EXPECT_STREQ(PyUnicode_AsUTF8(inner.get()), "outer");
  // The variable holds what entering "inner" gave back, namely "outer". Passing it in makes
  // "outer" current again, as the next switch shows.
  timer.ReturnFromTasklet(inner.get());
  PyCpp::Ref left = PyCpp::Ref::Steal(timer.SwitchTo(0));
  EXPECT_STREQ(PyUnicode_AsUTF8(left.get()), "outer");
  timer.ReturnFromTasklet(outer.get());
  // One string a text: the same name gives the same object.
  PyCpp::Ref first = PyCpp::Ref::Steal(timer.EnterContextByName("again", 0));
  PyCpp::Ref second = PyCpp::Ref::Steal(timer.EnterContextByName("again", 0));
  EXPECT_STREQ(PyUnicode_AsUTF8(second.get()), "again");
  // Returns go in the reverse order of the entries, since each value names the context just
  // outside.
  timer.ReturnFromTasklet(second.get());
  timer.ReturnFromTasklet(first.get());
}

TEST_F(PyOSNative, SettingActiveClearsTheWarningsAndBadMembersAreRefused) {
  // A warning is planted so that setting active has something to clear. Then a value of the wrong
  // type is set on four members: each must raise and keep what it held before. ReturnFromTasklet
  // must refuse both no argument and three.
  Run("t = vell.pyos.taskletTimer\n"
      "t.taskletWarnings['x'] = (5, 1)\n"
      "t.active = False\n"
      "assert t.taskletWarnings == {}, t.taskletWarnings\n"
      "for name, value in (('taskletWarnings', [1]), ('timesliceWarning', 'x'),\n"
      "                    ('active', 'x'), ('contextHooks', None)):\n"
      "    target = vell.pyos if name == 'contextHooks' else t\n"
      "    before = getattr(target, name)\n"
      "    try:\n"
      "        setattr(target, name, value)\n"
      "    except (TypeError, AttributeError, vell.error):\n"
      "        pass\n"
      "    else:\n"
      "        raise AssertionError(name)\n"
      "    assert getattr(target, name) == before, name\n"
      "for bad in ((), (1, 2, 3)):\n"
      "    try:\n"
      "        t.ReturnFromTasklet(*bad)\n"
      "    except TypeError:\n"
      "        pass\n"
      "    else:\n"
      "        raise AssertionError(bad)\n");
}

TEST_F(PyOSNative, TheActiveModeKeepsANodePerContextUnderItsParent) {
  // EnterTasklet gives back the interrupted context, None and then 'A', and the returns unwind in
  // reverse. A path runs from the outermost node to the innermost, so there is a single one, A
  // with id 1 and B with id 2, one call each. Asking for 'B' finds the path containing it. Setting
  // active again, even to the same value, drops the nodes and the warnings.
  Run("t = vell.TaskletTimer()\n"
      "t.active = True\n"
      "a = t.EnterTasklet('A')\n"
      "b = t.EnterTasklet('B')\n"
      "assert (a, b) == (None, 'A') and t.GetCurrent() == 'B'\n"
      "t.ReturnFromTasklet(b)\n"
      "t.ReturnFromTasklet(a)\n"
      "paths = t.GetTasklets()\n"
      "assert [[(n['Key'], n['Id'], n['nCalls']) for n in p] for p in paths] == \\\n"
      "    [[('A', 1, 1), ('B', 2, 1)]], paths\n"
      "assert t.GetTasklets('B') == paths and t.GetTasklets('C') == []\n"
      "assert set(t.GetThreadTimes()) == {'reset', 'wallclock', 'kernel', 'user', 'cpu',\n"
      "                                   'timerFreq', 'VellOSTickCountAtStart'}\n"
      "assert set(t.GetOverhead()) == {'hTime', 'uTime', 'kTime'}\n"
      "t.active = True\n"
      "assert t.GetTasklets() == [] and t.taskletWarnings == {}\n");
}

// ---- Error reports ----------------------------------------------------------------------

TEST_F(PyOSNative, PyErrorWithAResultReportsNothing) {
  PyCpp::Ref value = PyCpp::Ref::Steal(PyLong_FromLong(3));
  // A result that is not null is passed through untouched, so a call can be wrapped in PyError
  // directly.
  EXPECT_EQ(PyOS->PyError(value.get()), value.get());
  EXPECT_TRUE(Lines("Python Logs").empty());
  // False means there was no error to report.
  EXPECT_FALSE(PyOS->PyFlushError("nothing pending"));
  EXPECT_EQ(PyOS->PyError(nullptr), nullptr);  // nothing pending: the error log says so
  // Without a result and without a pending exception there is nothing to format, so the complaint
  // lands in the OS object's error log and not in "Python Logs".
  char* logged = nullptr;
  VeOS->GetErrorString(&logged);
  EXPECT_NE(std::string(logged).find("Trying to report a python exception with none pending."),
            std::string::npos);
  ZORFreeWithTracking(logged);
}

TEST_F(PyOSNative, ATaskletMadeFromNativeCodeComesFromCFrame) {
  Run("def made():\n"
      "    pass\n");
  // No Python frame is running while native code makes the tasklet, which is why its context ends
  // in "CFrame(0)" where a caller's place would be. The 1 is the line of the def in the script
  // above.
  PyCpp::Ref tasklet = PyCpp::Ref::Steal(PyOS->CreateTasklet(Global("made"), nullptr, nullptr));
  ASSERT_TRUE(tasklet) << "vellpy.TaskletExt";
  PyCpp::Ref context = PyCpp::Ref::Steal(PyObject_GetAttrString(tasklet.get(), "context"));
  EXPECT_STREQ(PyUnicode_AsUTF8(context.get()),
               "AutoContext::<b>made()</b> in <string>(1) from CFrame(0)");
  // Ended here, so it is not left over for a later test that runs the scheduler.
  PyTasklet_Kill(tasklet.get());
}

struct HandlerCase {
  const char* what;
  const char* handler;       // Python source defining `handler`, or empty for none
  // One of expectedInfo and errorStart is set in each row: an error the handler took is an info
  // line, any other goes to the error log.
  const char* expectedInfo;  // an info line, or null
  const char* errorStart;    // the start of the error-log text, or null for none
};

TEST_F(PyOSNative, TheExceptionHandlerIsOfferedTheErrorFirst) {
  const HandlerCase cases[] = {
      {"a handler that returns", "def handler(*args):\n    seen.append(args)\n",
       "Python handled exception: frame", nullptr},
      {"a handler that raises", "def handler(*args):\n    seen.append(args)\n    1/0\n", nullptr,
       "Failed handling Python exception: frame\n"},
      {"no handler", "handler = None\n", nullptr, "Unhandled Python exception: frame\n"},
  };
  for (const HandlerCase& c : cases) {
    // A new list for each row, so the count below covers one report.
    Run("seen = []\n");
    Run(c.handler);
    Run("vell.pyos.exceptionHandler = handler\n");
    {
      std::lock_guard lock(s_linesMutex);
      s_lines.clear();
    }
    PyErr_SetString(PyExc_KeyError, "boom");
    // The error is cleared and true returned in each of the rows, whatever the handler did.
    EXPECT_TRUE(PyOS->PyFlushError("frame")) << c.what;
    EXPECT_FALSE(PyErr_Occurred()) << c.what;
    std::vector<LogLine> info, errors;
    // Splits the lines by level, as both kinds are logged under the same object.
    for (const LogLine& line : Lines("Python Logs"))
      (line.type == ZOR::LOGTYPE_ERR ? errors : info).push_back(line);
    if (c.expectedInfo) {
      ASSERT_EQ(info.size(), 1u) << c.what;
      EXPECT_EQ(info[0].text, c.expectedInfo);
      EXPECT_TRUE(errors.empty()) << c.what;
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.what;
      // The log line starts with "Unhandled" even where a handler raised; the difference between
      // the two cases is found in the error log, checked below.
      EXPECT_EQ(errors[0].text.rfind("Unhandled Python exception: frame\n", 0), 0u);
      EXPECT_NE(errors[0].text.find("KeyError: 'boom'"), std::string::npos) << errors[0].text;
      EXPECT_TRUE(errors[0].text.ends_with("\n<end of exception>")) << errors[0].text;
      char* logged = nullptr;
      VeOS->GetErrorString(&logged);
      ASSERT_TRUE(logged);
      EXPECT_NE(std::string(logged).find(c.errorStart), std::string::npos) << logged;
      ZORFreeWithTracking(logged);
    }
    // Rows with a handler mention seen. The handler gets the type first and the frame text fourth,
    // and it stays installed even after raising.
    if (std::strstr(c.handler, "seen")) {
      Run("assert len(seen) == 1 and seen[0][0] is KeyError and seen[0][3] == 'frame', seen\n"
          "assert vell.pyos.exceptionHandler is handler\n");
    }
  }
}

TEST_F(PyOSNative, FormatExceptionLeavesTheErrorPendingAndFallsBackToTheSimpleFormat) {
  PyErr_SetString(PyExc_ValueError, "kept");
  char* text = nullptr;
  PyOS->FormatException(&text);
  ASSERT_TRUE(text);
  EXPECT_NE(std::string(text).find("ValueError: kept"), std::string::npos) << text;
  ZORFreeWithTracking(text);
  // Formatting must put the error back, since the caller may still want to report or pass it on.
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
  PyErr_Clear();

  // A traceback module that cannot format: the simple format, printed without exiting.
  Run("import traceback\n"
      "saved = traceback.format_exception\n"
      "del traceback.format_exception\n"
      "def fail():\n"
      "    raise SystemExit(5)\n"
      "try:\n"
      "    fail()\n"
      "except SystemExit as e:\n"
      "    error = e\n");
  // Python deletes e when its except block ends, so the script keeps the exception under a second
  // name.
  PyObject* error = Global("error");
  // PyErr_Restore takes over three references. Type and value are borrowed and need a new count
  // each, while PyException_GetTraceback already returns one of its own.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), Py_NewRef(error),
                PyException_GetTraceback(error));
  PyOS->FormatException(&text);
  // Put back before the checks, so a failing ASSERT does not leave the traceback module without
  // its function.
  Run("traceback.format_exception = saved\n");
  ASSERT_TRUE(text);
  const std::string simple = text;
  ZORFreeWithTracking(text);
  EXPECT_EQ(simple.rfind("Simple exception format:\nType: <class 'SystemExit'>\nValue: "
                         "SystemExit(5)\nTraceback (most recent call first):\n",
                         0),
            0u)
      << simple;
  EXPECT_NE(simple.find("<string>:7\n"), std::string::npos) << simple;
  EXPECT_TRUE(simple.ends_with("Traceback end\nSimple exception end\n")) << simple;
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(PyOSNative, AStackWithoutAPythonFrameIsInvalid) {
  // With null the running Python frame is wanted, and native code called from the test has none.
  // The answer is a text and not a null pointer.
  PyCpp::Ref stack = PyCpp::Ref::Steal(PyOS->GetStackTrace(nullptr));
  EXPECT_STREQ(PyUnicode_AsUTF8(stack.get()), "Invalid Python Stack\n");
  Run("def inner():\n"
      "    return sys._getframe()\n"
      "frame = inner()\n");
  stack = PyCpp::Ref::Steal(PyOS->GetStackTrace(Global("frame")));
  EXPECT_STREQ(PyUnicode_AsUTF8(stack.get()), "<string>(2): inner\n<string>(3): <module>\n");
  PyOS->DoStackTrace(Global("frame"));
  std::vector<std::string> logged;
  for (const LogLine& line : Lines("Python Logs")) logged.push_back(line.text);
  // The same frames, logged one a line and indented by four spaces between two marker lines.
  const std::vector<std::string> expected = {"VellPyOS::DoStackTrace <begin>",
                                             "    <string>(2): inner", "    <string>(3): <module>",
                                             "VellPyOS::DoStackTrace <end>"};
  EXPECT_EQ(logged, expected);
}

// ---- Events ------------------------------------------------------------------------------

TEST_F(PyOSNative, DispatchEventRoutesByPrefixAndWarnsForAnUnsetCallback) {
  Run("got = []\n"
      "def record(kind):\n"
      "    return lambda *args: got.append((kind,) + args)\n");
  // The callback is the pyos attribute the event name should lead to. "D" is shorter than a prefix
  // and falls to scatterEvent, as does "Anything" further down.
  struct Case {
    const char* name;
    const char* callback;
  } const cases[] = {{"DoThis", "sendEvent"},
                     {"ProcessThat", "chainEvent"},
                     {"OnOther", "scatterEvent"},
                     {"D", "scatterEvent"}};
  for (const Case& c : cases) {
    // Unset again for each row, so the first dispatch meets an empty callback and the second one a
    // set one.
    Run("vell.pyos.sendEvent = vell.pyos.chainEvent = vell.pyos.scatterEvent = None\n");
    {
      std::lock_guard lock(s_linesMutex);
      s_lines.clear();
    }
    // An unset callback counts as success; the warning is the only sign that the event went
    // nowhere.
    EXPECT_TRUE(PyOS->DispatchEvent(c.name, nullptr)) << c.name;
    const std::vector<LogLine> warnings = Lines("Python Logs");
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].text, std::string("PyOS.") + c.callback + " has not been set");
    Run(("vell.pyos." + std::string(c.callback) + " = record('" + c.callback + "')\n").c_str());
    // The callback receives the event name and this tuple as two arguments, so 7 arrives as (7,).
    PyCpp::Ref args = PyCpp::Ref::Steal(Py_BuildValue("(i)", 7));
    EXPECT_TRUE(PyOS->DispatchEvent(c.name, args.get())) << c.name;
  }
  Run("assert got == [('sendEvent', 'DoThis', (7,)), ('chainEvent', 'ProcessThat', (7,)),\n"
      "               ('scatterEvent', 'OnOther', (7,)), ('scatterEvent', 'D', (7,))], got\n"
      "def fails(*args):\n"
      "    raise ValueError\n"
      "vell.pyos.scatterEvent = fails\n");
  // A callback that raises makes the dispatch return false, with the error already reported and no
  // longer pending.
  EXPECT_FALSE(PyOS->DispatchEvent("Anything", nullptr));
  EXPECT_FALSE(PyErr_Occurred());
  Run("vell.pyos.sendEvent = vell.pyos.chainEvent = vell.pyos.scatterEvent = None\n");
}

// The fixture deco: the handlers it answers are the entries of the test's dict `handlers`.
PyObject* s_handlers = nullptr;
// Its address alone is used, as a non-null pointer that marks the object as having a deco.
int s_fixtureDeco = 0;

// PyDict_GetItemString lends its reference, so the handler gets a new count for the caller. A name
// missing from the dict returns null with handled set to false, which means no answer and not an
// error.
PyObject* FixtureGetAttr(void*, PyObject*, PyObject*, const char* name, bool* handled) {
  PyObject* handler = s_handlers ? PyDict_GetItemString(s_handlers, name) : nullptr;
  *handled = handler != nullptr;
  return Py_XNewRef(handler);
}

// Gives one PythonEvents object a deco for the length of a test. The hooks are process-wide and
// s_handlers is a borrowed pointer, so one scope may exist at a time and the test's dict must
// outlive it.
class DecoScope {
 public:
  explicit DecoScope(PyObject* handlers) {
    s_handlers = handlers;
    VellDecoHooks hooks;
    hooks.getAttr = &FixtureGetAttr;
    VellSetDecoHooks(hooks);
    void* made = nullptr;
    VellCreateInstance(PythonEvents::Clsid(), IRoot::IID(), &made);
    m_object = static_cast<IRoot*>(made);
    // Slot 0 of the object's header is where the deco pointer is looked for. With it set,
    // attribute lookups reach FixtureGetAttr.
    VellGetObjectHeader(m_object)[0] = &s_fixtureDeco;
  }
  ~DecoScope() {
    // Emptied before the last Unlock, so the object's release does not meet a pointer to a plain
    // int as if it were a deco.
    VellGetObjectHeader(m_object)[0] = nullptr;
    VellSetDecoHooks(VellDecoHooks{});
    m_object->Unlock();
    s_handlers = nullptr;
  }
  IRoot* object() const { return m_object; }

 private:
  IRoot* m_object;
};

TEST_F(PyOSNative, SendAndPostRunTheDecosHandlerAndRefuseAWrongPrefix) {
  Run("calls = []\n"
      "def DoSend(*args):\n"
      "    calls.append(('send', args))\n"
      "    return 42\n"
      "def OnPost(*args):\n"
      "    calls.append(('post', args, stackless.getcurrent().context))\n"
      "def DoBlock():\n"
      "    stackless.channel().receive()\n"
      "handlers = {'DoSend': DoSend, 'OnPost': OnPost, 'DoBlock': DoBlock}\n");
  DecoScope deco(Global("handlers"));
  struct PrefixCase {
    const char* name;
    // A sent name must start with "Do" and a posted one with "On". "OnSend" and "DoPost" have the
    // other's prefix; "O" and "D" are a single letter, which the check must survive.
    bool post;
  } const refused[] = {
      {"OnSend", false}, {"DoPost", true}, {"Dx", true}, {"O", true}, {"D", false}};
  for (const PrefixCase& c : refused) {
    {
      std::lock_guard lock(s_linesMutex);
      s_lines.clear();
    }
    const bool ok = c.post ? PyOS->PostEvent(deco.object(), "ctx", c.name, nullptr)
                           : PyOS->SendEvent(deco.object(), "ctx", c.name, nullptr, nullptr);
    EXPECT_FALSE(ok) << c.name;
    char* logged = nullptr;
    VeOS->GetErrorString(&logged);
    // The refusal is recorded in the OS object's error log with the name at fault.
    EXPECT_NE(
        std::string(logged).find(
            std::string("In SendEvent/PostEvent, event name has incorrect prefix: ") + c.name),
        std::string::npos)
        << logged;
    ZORFreeWithTracking(logged);
  }
  PyObject* result = nullptr;
  // The handler's return value comes out as a new reference, which the caller has to drop. A null
  // in its place discards the value.
  EXPECT_TRUE(PyOS->SendEvent(deco.object(), "ctx", "DoSend", &result, nullptr));
  ASSERT_TRUE(result);
  EXPECT_EQ(PyLong_AsLong(result), 42);
  Py_DECREF(result);
  // The format builds the handler's arguments: "(is)" with 1 and "two" arrives as (1, 'two').
  EXPECT_TRUE(PyOS->SendEvent(deco.object(), "ctx", "DoSend", nullptr, "(is)", 1, "two"));
  // A deco that does not answer the name leaves nothing to run, and the send still succeeds.
  EXPECT_TRUE(PyOS->SendEvent(deco.object(), "ctx", "DoMissing", nullptr, nullptr));
  // Posting queues the handler on a tasklet of its own; it has not run when the call returns.
  // "posted" becomes that tasklet's context.
  EXPECT_TRUE(PyOS->PostEvent(deco.object(), "posted", "OnPost", "(i)", 3));
  // Runs the posted tasklet. The list then proves that both sends ran at once and the post came
  // last.
  Run("stackless.run()\n"
      "assert calls == [('send', ()), ('send', (1, 'two')), ('post', (3,), 'posted')], calls\n");
  // The main tasklet's handler may not block: the trap raises and the send reports it.
  {
    std::lock_guard lock(s_linesMutex);
    s_lines.clear();
  }
  EXPECT_FALSE(PyOS->SendEvent(deco.object(), "ctx", "DoBlock", nullptr, nullptr));
  EXPECT_FALSE(PyErr_Occurred());
  bool reported = false;
  // Looks for the text among the logged tracebacks, because SendEvent reports the error and clears
  // it.
  for (const LogLine& line : Lines("Python Logs"))
    reported |= line.text.find("does not like to be blocked") != std::string::npos;
  EXPECT_TRUE(reported);
  // No deco at all: nothing to call, and that is success.
  void* plain = nullptr;
  VellCreateInstance(PythonEvents::Clsid(), IRoot::IID(), &plain);
  EXPECT_TRUE(PyOS->SendEvent(static_cast<IRoot*>(plain), "ctx", "DoSend", nullptr, nullptr));
  static_cast<IRoot*>(plain)->Unlock();
}

TEST_F(PyOSNative, CallPythonCallsAMethodInAContextAndLeavesTheErrorPending) {
  Run("class Target:\n"
      "    def Method(self, *args):\n"
      "        return (args, vell.pyos.taskletTimer.GetCurrent(),\n"
      "                stackless.getcurrent().block_trap)\n"
      "target = Target()\n");
  // The method returns its own arguments and the block trap it saw, so the test can tell that the
  // trap is set while native code waits for the result.
  PyCpp::Ref result =
      PyCpp::Ref::Steal(PyOS->CallPython(Global("target"), "Method", "calling", "(is)", 5, "six"));
  ASSERT_TRUE(result);
  // The dict takes a count of its own, so result still owns its reference.
  PyDict_SetItemString(m_globals.get(), "result", result.get());
  Run("assert result[0] == (5, 'six') and result[2], result\n");
  // Unlike SendEvent, a failed call returns null and leaves the exception for the caller to
  // handle.
  result = PyCpp::Ref::Steal(PyOS->CallPython(Global("target"), "Missing", nullptr, nullptr));
  EXPECT_FALSE(result);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError));
  // Cleared by hand, as TearDown runs Python code and must not start with an error pending.
  PyErr_Clear();
}

TEST_F(PyOSNative, VellEventToPythonHandsTheTextToItsHandler) {
  Run("events = []\n"
      "listener = vell.VellEventToPython()\n"
      "def failing(text):\n"
      "    raise ValueError(text)\n");
  // The wrapper keeps the object alive, so root is used without a count of its own. The listener
  // from QueryInterface does own one and is unlocked at the end.
  IRoot* root = VellUnwrapObjectFromPython(Global("listener"));
  ASSERT_TRUE(root);
  IVellEventListener* listener = nullptr;
  ASSERT_TRUE(root->QueryInterface(IVellEventListener::IID(), reinterpret_cast<void**>(&listener)));
  listener->HandleEvent(L"nobody listens");  // no handler: nothing
  Run("listener.handler = events.append\n");
  // The wide text reaches Python as a str, with the accented letter intact.
  listener->HandleEvent(L"h\u00e9llo");
  Run("assert events == ['h\u00e9llo'], events\n"
      "listener.handler = 5\n");
  // A handler that cannot be called is a log line under "Main" and not a Python error.
  listener->HandleEvent(L"not callable");
  Run("listener.handler = failing\n");
  listener->HandleEvent(L"raised");
  // An exception from the handler is reported on the spot, because HandleEvent has no way to pass
  // it back to its caller.
  EXPECT_FALSE(PyErr_Occurred());
  std::vector<std::string> texts;
  for (const LogLine& line : Lines("Main")) texts.push_back(line.text);
  EXPECT_NE(
      std::find(texts.begin(), texts.end(), "VellEventToPython::HandleEvent: Handler not callable"),
      texts.end());
  bool reported = false;
  for (const LogLine& line : Lines("Python Logs"))
    reported |= line.text.rfind("Unhandled Python exception: VellEventToPython: raised\n", 0) == 0;
  EXPECT_TRUE(reported);
  listener->Unlock();
}

// A sink that records what the streams hand it.
struct RecordingSink : IPythonEvents {
  // Port and text in the order received, so a test can check the sequence as well as the contents.
  std::vector<std::pair<int32_t, std::string>> writes;
  void Write(int32_t port, const char* text) override { writes.emplace_back(port, text); }
  const Ve::ClassInfo* ClassType() override { return nullptr; }
  bool QueryInterface(const Ve::IID&, void**, int32_t) override { return false; }
  // The sink lives on the test's stack. Counting is therefore a no-op, and Unlock answers 1 so
  // that no caller takes the last reference for gone.
  void Lock() override {}
  int32_t Unlock() override { return 1; }
  uint32_t IsAutomatic() override { return 1; }
  int32_t GetLockCount() override { return 1; }
  IRoot* GetRoot() override { return this; }
  void Destroy() override {}
};

TEST_F(PyOSNative, EachPortGoesToTheSinkOrTheLogAsItsRowSays) {
  struct PortCase {
    int32_t port;
    bool toSink;
    const char* object;  // the log channel's object, null: not logged
    // Not looked at in the row without a log object.
    ZOR::LogType level;
  } const cases[] = {
      {0, true, nullptr, ZOR::LOGTYPE_INFO},        {1, true, "stderr", ZOR::LOGTYPE_ERR},
      {2, false, "Python Logs", ZOR::LOGTYPE_INFO}, {3, false, "Python Logs", ZOR::LOGTYPE_WARN},
      {4, false, "Python Logs", ZOR::LOGTYPE_ERR},  {5, false, "Python Logs", ZOR::LOGTYPE_ERR},
  };
  RecordingSink sink;
  PyOS->SetPythonEventsSink(&sink);
  for (const PortCase& c : cases) {
    sink.writes.clear();
    {
      std::lock_guard lock(s_linesMutex);
      s_lines.clear();
    }
    PythonEvents& stream = Side().streams[c.port];
    // Three kinds of text: a plain one, one marked to stay out of the log, and a lone line end.
    // The log takes the first only.
    stream.Write("text");
    stream.Write("#nolog: quiet");
    stream.Write("\n");
    using Writes = std::vector<std::pair<int32_t, std::string>>;
    // The sink gets the marked text without its "#nolog: " and the line end as written. For ports
    // that bypass it the list stays empty.
    const Writes expected =
        c.toSink ? Writes{{c.port, "text"}, {c.port, "quiet"}, {c.port, "\n"}} : Writes{};
    EXPECT_EQ(sink.writes, expected) << "port " << c.port;
    std::vector<LogLine> logged;
    // Other objects may log meanwhile, so the two a stream can use are picked out.
    for (const LogLine& line : s_lines)
      if (line.object == "stderr" || line.object == "Python Logs") logged.push_back(line);
    if (!c.object) {
      EXPECT_TRUE(logged.empty()) << "port " << c.port;
      continue;
    }
    ASSERT_EQ(logged.size(), 1u) << "port " << c.port;
    EXPECT_EQ(logged[0].object, c.object);
    EXPECT_EQ(logged[0].type, c.level);
    EXPECT_EQ(logged[0].text, "text");
  }
  // Null restores the default sink, which is PyOS itself. It must happen before the local sink
  // goes out of scope.
  PyOS->SetPythonEventsSink(nullptr);
  EXPECT_EQ(PythonEventsGetSink(), static_cast<IPythonEvents*>(&Side()));
  // Python's own streams and the four log streams are objects of the same class, one for each
  // port.
  Run("assert [type(getattr(sys, name)).__name__ for name in\n"
      "        ('stdout', 'stderr', 'loginfo', 'logwarn', 'logerr', 'logfatal')] == \\\n"
      "    ['PythonEvents'] * 6\n");
}

TEST_F(PyOSNative, TheErrorPendingAtASwitchSurvivesAFailingHook) {
  // The hook raises while another error is pending, so the switch has to set the first aside,
  // report the second and put the first back.
  Run("def failing(previous, following):\n"
      "    raise KeyError('hook')\n"
      "vell.pyos.contextHooks.append(failing)\n");
  PyErr_SetString(PyExc_ValueError, "pending");
  PyOS->OnTaskletSwitch(nullptr, nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
  PyErr_Clear();
  bool reported = false;
  for (const LogLine& line : Lines("Python Logs"))
    reported |= line.text.find("KeyError: 'hook'") != std::string::npos;
  EXPECT_TRUE(reported);
  // Emptied in place, since pyos refuses a contextHooks of the wrong kind and the list is shared
  // with later tests.
  Run("del vell.pyos.contextHooks[:]\n");
}

// ---- Tickers -----------------------------------------------------------------------------

struct RecordingTicker : IVellEvents, IVellCatchupTicker {
  // Owned by the test and to be set before the first tick.
  std::vector<std::string>* calls;
  // What a catch-up tick costs in fake time, so a time budget can run out without real waiting.
  int64_t tickMs = 0;
  // Runs inside a tick, to change the registrations while the OS object is walking them.
  std::function<void()> during;
  // The form regular tickers get. It writes the same text as the float form below but leaves the
  // clock alone.
  void Tick(int64_t, int64_t, const char* name) override {
    calls->push_back(std::string("tick ") + name);
    if (during) during();
  }
  void Tick(int64_t, float, const char* name) override {
    calls->push_back(std::string("tick ") + name);
    FakeClock::AdvanceMs(tickMs);
    if (during) during();
  }
  void AfterTicks(int64_t, const char* name) override {
    calls->push_back(std::string("after ") + name);
  }
};

TEST_F(PyOSNative, RegularTickersAreIdentifiedByTheirNamePointers) {
  VellOS& os = VellOSInstance();
  std::vector<std::string> calls;
  RecordingTicker ticker{};
  ticker.calls = &calls;
  // Two arrays, because equal string literals may share one address and the test needs equal texts
  // at different ones.
  static char first[] = "same";
  static char second[] = "same";
  os.RegisterTicker(&ticker, first);
  os.RegisterTicker(&ticker, first);
  os.RegisterTicker(&ticker, second);
  os.TickRegular();
  // Three registrations give two ticks: the repeated pointer was not added again, while the second
  // array counts as another ticker.
  EXPECT_EQ(calls, (std::vector<std::string>{"tick same", "tick same"}));
  // A ticker that unregisters itself and the next one while ticking.
  calls.clear();
  // The first tick removes both entries, including the one the walk has not reached yet. Two
  // rounds therefore give one tick in all.
  ticker.during = [&] {
    os.UnregisterTicker(&ticker, first);
    os.UnregisterTicker(&ticker, second);
  };
  os.TickRegular();
  os.TickRegular();
  EXPECT_EQ(calls, (std::vector<std::string>{"tick same"}));
}

TEST_F(PyOSNative, CatchupTickersCatchUpWithinTheirBudgetAndPark) {
  VellOS& os = VellOSInstance();
  std::vector<std::string> calls;
  RecordingTicker ticker{};
  ticker.calls = &calls;
  ticker.tickMs = 1;
  static const char name[] = "stalled";
  // The due times are reckoned from wallclockTime, so it is brought up to the fake clock before
  // registering.
  os.wallclockTime = os.GetActualTime();
  os.RegisterForCatchupTicks(&ticker, name, 10, 50'000);  // 10 ms interval, 5 ms budget
  os.wallclockTime += 1'000'000;                          // a 100 ms stall
  os.ResetSleepBudget();
  os.TickCatchup(0.1f);
  // 100 ms at an interval of 10 make ten ticks due. Each takes 1 ms of fake time, so the budget of
  // 5 ms allows five; the after-ticks call follows once for the batch.
  EXPECT_EQ(calls, (std::vector<std::string>{"tick stalled", "tick stalled", "tick stalled",
                                             "tick stalled", "tick stalled", "after stalled"}));
  EXPECT_EQ(os.SleepWake().Budget(), -1) << "still behind: the next frame must not sleep";
  // The backlog goes over the following frames; once caught up the wake-up is the next due.
  for (int frame = 0; frame < 10; ++frame) {
    // The budget keeps the lowest request, so the -1 from the first frame would stay without a
    // reset.
    os.ResetSleepBudget();
    os.TickCatchup(0.1f);
  }
  // wallclockTime stands still in the loop, so nothing new falls due: the five ticks left over are
  // made up and the other frames add none.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "tick stalled"), 10);
  // Nothing is overdue any more, and the next tick lies one interval of 10 ms ahead.
  EXPECT_EQ(os.SleepWake().Budget(), 10);
  // The simple loop: once a frame, tick then after-ticks, whatever the interval.
  calls.clear();
  os.TickVariable(0.1f);
  EXPECT_EQ(calls, (std::vector<std::string>{"tick stalled", "after stalled"}));
  // The OS object holds a plain pointer to the ticker, which is about to go out of scope.
  os.UnregisterForCatchupTicks(&ticker, name);
  calls.clear();
  os.TickVariable(0.1f);
  EXPECT_TRUE(calls.empty());
}

TEST_F(PyOSNative, CatchupTickersDueTogetherTickTheGreaterNameFirst) {
  VellOS& os = VellOSInstance();
  std::vector<std::string> calls;
  RecordingTicker ticker{};
  ticker.calls = &calls;
  static const char a[] = "alpha";
  static const char b[] = "beta";
  os.wallclockTime = os.GetActualTime();
  os.RegisterForCatchupTicks(&ticker, a, 10, 1'000'000);
  os.RegisterForCatchupTicks(&ticker, b, 10, 1'000'000);
  {
    std::lock_guard lock(s_linesMutex);
    s_lines.clear();
  }
  // An interval of 0 would always be due, so no tick is ever to come from this entry.
  os.RegisterForCatchupTicks(&ticker, "never", 0, 1'000'000);
  EXPECT_EQ(Lines("OS").size(), 1u) << "an interval of 0 is refused with a log line";
  // 10 ms, exactly one interval for both tickers, so the tie is decided by name.
  os.wallclockTime += 100'000;
  // "beta" runs first and removes "alpha", which is due but not yet reached; the walk must not
  // tick it afterwards.
  ticker.during = [&] { os.UnregisterForCatchupTicks(&ticker, a); };  // mid-walk removal
  os.TickCatchup(0.01f);
  EXPECT_EQ(calls, (std::vector<std::string>{"tick beta", "after beta"}));
  // The lambda is dropped, so a later tick could not unregister a second time.
  ticker.during = nullptr;
  os.UnregisterForCatchupTicks(&ticker, b);
}

// Last: once loaded, the recording plug-in stays for the rest of the process.
TEST_F(PyOSNative, WithTelemetryOnEveryContextIsAZone) {
  // Opening the same path that the telemetry code is given yields the same loaded library, so
  // these functions see the events it records.
  void* plugin = dlopen(VELL_FAKE_TELEMETRY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(plugin) << dlerror();
  auto reset = reinterpret_cast<FakeTelemetryResetFunc>(dlsym(plugin, "FakeTelemetryReset"));
  auto count = reinterpret_cast<FakeTelemetryCountFunc>(dlsym(plugin, "FakeTelemetryCount"));
  auto eventAt = reinterpret_cast<FakeTelemetryEventAtFunc>(dlsym(plugin, "FakeTelemetryEventAt"));
  ASSERT_TRUE(reset && count && eventAt);
  // Empties the record before start-up. The second reset further down drops what priming itself
  // recorded, so the list starts with the zones.
  reset(0);
  ZorSetTelemetryLibraryPath(VELL_FAKE_TELEMETRY_PATH);
  ASSERT_TRUE(ZorPrimeTelemetry());
  TaskletTimer& timer = Side().taskletTimer;
  timer.Reset();
  timer.telemetryOn = true;
  reset(0);
  {
    PyCpp::Ref outer = PyCpp::Ref::Steal(timer.EnterContextByName("zone outer", 0));
    PyCpp::Ref inner = PyCpp::Ref::Steal(timer.EnterContextByName("zone inner", 0));
    // Leaving the inner context ends its zone, leaving the outer one ends the other; zones must
    // nest just like contexts.
    timer.ReturnFromTasklet(inner.get());
    timer.ReturnFromTasklet(outer.get());
  }
  timer.telemetryOn = false;
  std::vector<std::string> zones;
  // Other calls are passed over. A leave carries no name here, so it is noted as a plain word and
  // its place in the list shows which zone it ends.
  for (uint32_t i = 0; i < count(); ++i) {
    const FakeTelemetryEvent* event = eventAt(i);
    if (event->call == FakeTelemetryCall::enterZone) zones.push_back(event->text);
    if (event->call == FakeTelemetryCall::leaveZone) zones.push_back("leave");
  }
  EXPECT_EQ(zones, (std::vector<std::string>{"zone outer", "zone inner", "leave", "leave"}));
  // Gives up this handle only; the telemetry code keeps its own.
  dlclose(plugin);
}

// ---- The coarse clock in front of the timeslice check --------------------------------------

// Entering B inside A and returning to A, each after heldMs, on the timer's current sources:
// the timeslice records logged.
std::vector<std::string> RecordsOfAHeldContext(TaskletTimer& timer, int64_t heldMs) {
  {
    std::lock_guard lock(s_linesMutex);
    s_lines.clear();
  }
  // Forgets the times and warnings of the run before. Otherwise a context already recorded with
  // the same length would stay silent in the second of two compared runs.
  timer.Reset();
  timer.timesliceWarning = 100;
  PyCpp::Ref outer = PyCpp::Ref::Steal(timer.EnterContextByName("A", 0));
  FakeClock::AdvanceMs(heldMs);
  PyCpp::Ref inner = PyCpp::Ref::Steal(timer.EnterContextByName("B", 0));
  FakeClock::AdvanceMs(heldMs);
  // Goes back from B to A after the second wait; the return after it follows at once and adds no
  // held time.
  timer.ReturnFromTasklet(inner.get());
  timer.ReturnFromTasklet(outer.get());
  std::vector<std::string> records;
  for (const LogLine& line : Lines("TaskletTimer")) records.push_back(line.text);
  return records;
}

TEST_F(PyOSNative, TheCoarseClockDecidesTheTimesliceCheckAsAFullReadingDoes) {
  struct Case {
    // The time before entering B and again before returning from it.
    int64_t heldMs;
    std::vector<std::string> whats;  // of the records, in order
  };
  // Around the limit of 100 ms (returning, the checkpoint is twice the time back unless
  // entering logged), and far enough below it that the coarse reading decides alone.
  const Case cases[] = {{10, {}},
                        {45, {}},
                        {99, {"returning to"}},
                        {100, {"entering", "returning to"}},
                        {101, {"entering", "returning to"}},
                        {150, {"entering", "returning to"}}};
  TaskletTimer& timer = Side().taskletTimer;
  // The fake clock with a coarse reading that lags it by up to a 4 ms tick, and without one.
  VellClockSources coarseToo = VellClockSourcesInUse();
  coarseToo.coarseCounter = [](uint64_t& ticks) {
    // Rounded down to whole 4000 microseconds, so it can lag the full counter by just under 4 ms
    // but not run ahead: 99'000 reads as 96'000.
    ticks = FakeClock::Counter() / 4000 * 4000;
    // True says that a coarse reading was available.
    return true;
  };
  // The installed sources have no coarse reading, so this copy makes the timer take the full one
  // and is also what the test restores.
  const VellClockSources fullOnly = VellClockSourcesInUse();
  for (const Case& c : cases) {
    VellClockSourcesInUse() = coarseToo;
    const std::vector<std::string> coarse = RecordsOfAHeldContext(timer, c.heldMs);
    VellClockSourcesInUse() = fullOnly;
    const std::vector<std::string> full = RecordsOfAHeldContext(timer, c.heldMs);
    // The coarse clock may save a reading but must not change an outcome, so the texts are
    // compared in full, times included.
    EXPECT_EQ(coarse, full) << c.heldMs << " ms";
    // Checked first because the loop uses one index for both lists.
    ASSERT_EQ(coarse.size(), c.whats.size()) << c.heldMs << " ms";
    for (size_t i = 0; i < coarse.size(); ++i)
      EXPECT_NE(coarse[i].find("\"what\": \"" + c.whats[i] + "\""), std::string::npos) << coarse[i];
  }
  // Sources, limit and timer are shared with the rest of the suite and go back to their usual
  // state.
  VellClockSourcesInUse() = fullOnly;
  timer.timesliceWarning = 200;
  timer.Reset();
}

}  // namespace
