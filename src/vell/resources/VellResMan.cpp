// The resource manager: its queues, the per-frame update, the background-load budget and its
// class record.
#include "resources/VellResMan.h"

#include <algorithm>

#include "IVellClasses.h"
#include "IVellOS.h"
#include "IVellPyOS.h"
#include "ZorLog.h"
#include "ZorStatisticsEntry.h"
#include "ZorThread.h"
#include "ZorTime.h"
#include "diagnostics/TaskletZones.h"
#include "os/VellLogChannels.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPythonObject.h"

namespace {

using Ve::EditRead;
using Ve::EditReadWrite;
using Type = ZorStatisticsType_t;

ZorLogChannel_t s_resManChannel("vell", "ResMan");

ZorStaticStatisticsEntry s_cancelCount(
    "Vell/resMan/CancelCount", true, Type::counterLow,
    "Count of calls per frame to the resource manager CancelFromQueue function");
// Unlike the cancel count, which grows with each call, these two are set at the end of Update and
// show what was left waiting after the frame's calls had run.
ZorStaticStatisticsEntry s_pendingLoads("Vell/resMan/PendingLoads", false, Type::counterLow,
                                        "Pending loads in the resource manager");
ZorStaticStatisticsEntry s_pendingPrepares("Vell/resMan/PendingPrepares", false, Type::counterLow,
                                           "Pending prepares in the resource manager");

const char* const kCannotBlock = "This tasklet cannot block";
const char* const kLoadObjectDoc =
    "Loads object from a file (.vell or .red based on extension).\nThis function may yield the "
    "calling tasklet while disk io takes place\n:param filename: path to the file to load";

// The budget is atomic because Python may change it while loader threads are comparing against it
// in ReserveBackgroundLoadMemory; the mutex there guards only the amount in use.
PyObject* GetBudget(PyObject* self) {
  VellResMan* resMan = VellSelf<VellResMan>(self);
  return resMan ? PyLong_FromLong(resMan->backgroundLoadMemoryBudget.load()) : nullptr;
}

PyObject* SetBudget(PyObject* self, PyObject* value) {
  VellResMan* resMan = VellSelf<VellResMan>(self);
  int32_t budget = 0;
  if (!resMan || !VellExtractArgumentImpl(value, budget, 0)) return nullptr;
  // A load already waiting for memory rereads the budget at each attempt, so a raised budget lets
  // it through without being told.
  resMan->backgroundLoadMemoryBudget.store(budget);
  Py_RETURN_NONE;
}

PyObject* GetMemoryInUse(PyObject* self) {
  VellResMan* resMan = VellSelf<VellResMan>(self);
  return resMan ? PyLong_FromLong(static_cast<int32_t>(resMan->GetBackgroundLoadMemoryInUse()))
                : nullptr;
}

// Ticks are divided as doubles, since a float would lose short spans in large counts; at
// 10,000,000 ticks per second, 25,000 ticks give 0.0025. A frequency of zero yields 0 instead of a
// division by zero.
float SecondsSince(uint64_t start) {
  const uint64_t frequency = ZorGetTimestampFrequency();
  return frequency ? static_cast<float>(static_cast<double>(ZorGetTimestamp() - start) /
                                        static_cast<double>(frequency))
                   : 0.0f;
}

// Holds the manager that the frame tick serves, or null when there is none. The events object
// below is static and shared, so this pointer alone decides who is updated.
std::atomic<VellResMan*> s_ticker{nullptr};

// The frame's tick of the registered resource manager.
class ResManTicker final : public IVellEvents {
 public:
  // The pointer is read afresh on each tick, so a tick arriving after the manager was unregistered
  // does nothing.
  void Tick(int64_t, int64_t, const char*) override {
    if (VellResMan* resMan = s_ticker.load()) resMan->Update();
  }
} s_tickerEvents;
// Regular tickers are told apart by their name pointer: one text for both calls.
constexpr const char* kTickerName = "VeResMan";

// The argument part is derived from the C++ method, and only the return type is replaced by the
// name that scripts should see. LoadObject and LoadObjectWithoutInitialize share the result.
const Ve::FunctionSignature kLoadObjectSignature = [] {
  Ve::FunctionSignature s = VellSignatureOf<&VellResMan::PyLoadObject>();
  s.rtype = "IRoot";
  return s;
}();

}  // namespace

// Builds the record through which Python sees the manager. Plain fields are exposed directly and
// mostly read-only, being figures that Update rewrites; the writable ones are settings and
// high-water marks that a script may reset.
VELL_DEFINE_CLASS(VellResMan, "vell", "VellResMan", "") {
  c.Interface<IVellResMan>();
  c.Member("loadObjectCacheEnabled", &VellResMan::loadObjectCacheEnabled, EditReadWrite,
           "If set, objects are looked up in the loadObject cache before reading from disk.");
  c.Member("loadObjectTimeSlice", &VellResMan::loadObjectTimeSlice, EditReadWrite,
           "Time slice for LoadObject; once used up the loading tasklet yields and continues "
           "on the next frame");
  c.Member("loadObjectCache", &VellResMan::loadObjectCache, EditRead,
           "The resource manager's cache of parsed object builders");
  c.Member("mainThreadTimeSlice", &VellResMan::mainThreadTimeSlice, EditReadWrite,
           "Time allowed per frame for calls on the main-thread queue");
  c.Member("mainThreadMaxTime", &VellResMan::mainThreadMaxTime, EditReadWrite,
           "Longest time one frame has spent on main-thread calls");
  // These two are properties because they cannot be read as plain fields: the budget is an atomic,
  // and the amount in use is guarded by a mutex. The second has no setter, as only reserving and
  // releasing may change it.
  c.Property("backgroundLoadMemoryBudget", Ve::VarInt, &GetBudget, &SetBudget, EditReadWrite,
             "Memory budget for asynchronously loaded resources");
  c.Property("backgroundLoadMemoryInUse", Ve::VarInt, &GetMemoryInUse, nullptr, EditRead,
             "Memory currently reserved by background loads");
  c.Member("pendingLoads", &VellResMan::pendingLoads, EditRead,
           "Calls pending on the background queue");
  c.Member("pendingPrepares", &VellResMan::pendingPrepares, EditRead,
           "Calls pending on the main-thread queue");
  // Update sets this to zero at the start of each frame and then adds it to the total, so a script
  // reading it between frames sees the last complete run.
  c.Member("preparesHandledLastTick", &VellResMan::preparesHandledLastTick, EditRead,
           "Main-thread calls run in the last frame");
  c.Member("preparesHandledPerTickMax", &VellResMan::preparesHandledPerTickMax, EditReadWrite,
           "Most main-thread calls run in one frame");
  c.Member("preparesHandledTotal", &VellResMan::preparesHandledTotal, EditRead,
           "Main-thread calls run since start");
  c.Member("maxAllowedInPrepareQueue", &VellResMan::maxAllowedInPrepareQueue, EditReadWrite,
           "While more calls than this wait on the main-thread queue, mainThreadTimeSlice is "
           "ignored");
  c.Member("loadQueueTimeAverage", &VellResMan::loadQueueTimeAverage, EditRead,
           "Average wait of calls on the background queue");
  c.Member("loadQueueTimeMax", &VellResMan::loadQueueTimeMax, EditRead,
           "Longest wait on the background queue");
  c.Member("prepareQueueTimeAverage", &VellResMan::prepareQueueTimeAverage, EditRead,
           "Average wait on the main-thread queue");
  c.Member("prepareQueueTimeMax", &VellResMan::prepareQueueTimeMax, EditRead,
           "Longest wait on the main-thread queue");

  // GetResource and GetResourceW both lead to PyGetResource and differ only in the template
  // argument. Each needs the signature made with the same argument as its method.
  c.Method("GetResource", VellTypedMethod<&VellResMan::PyGetResource, 1>,
           ":param path: resource path\n:param ex: additional extension",
           &VellSignatureOf<&VellResMan::PyGetResource, 1>());
  c.Method("GetResourceW", VellTypedMethod<&VellResMan::PyGetResource>,
           ":param path: resource path\n:param ex: additional extension",
           &VellSignatureOf<&VellResMan::PyGetResource>());
  c.Method("LoadObject", VellTypedMethod<&VellResMan::PyLoadObject>, kLoadObjectDoc,
           &kLoadObjectSignature);
  c.Method(
      "LoadObjectWithoutInitialize", VellTypedMethod<&VellResMan::PyLoadObjectWithoutInitialize>,
      "Loads object from a file without initializing it\n:param filename: path to the file to load",
      &kLoadObjectSignature);
  // PySaveObject is passed as a function pointer of its own, without the typed wrapper and without
  // a signature, as are the YAML methods and both waits. Such functions check and unpack their
  // argument tuple themselves.
  c.Method("SaveObject", &VellResMan::PySaveObject,
           "Saves an object to a file (.red or .vell based on extension). Returns the success of "
           "operation.");
  c.Method("SaveObjectToYamlString", &VellResMan::PySaveObjectToYamlString,
           "Returns the object written as YAML, the text of a .red file saved with SaveObject");
  c.Method("LoadObjectFromYamlString", &VellResMan::PyLoadObjectFromYamlString,
           "Reads an object from YAML text; None when the text yields no object");
  c.Method("Wait", &VellResMan::PyWait, "Waits for currently scheduled resource loads to finish");
  c.Method("WaitUrgent", &VellResMan::PyWaitUrgent,
           "Waits for currently scheduled urgent resource loads to finish");
  c.Method("SetUrgentResourceLoads", VellTypedMethod<&VellResMan::SetUrgentResourceLoads>,
           "Stores the flag that makes resource loads queue as urgent\n:param enable: bool",
           &VellSignatureOf<&VellResMan::SetUrgentResourceLoads>());
  c.Method("ResetQueueStats", VellTypedMethod<&VellResMan::ResetQueueStats>,
           "Resets the wait statistics of the background and the main-thread queue",
           &VellSignatureOf<&VellResMan::ResetQueueStats>());
  c.Method("SetLoadingThreadPriority", VellTypedMethod<&VellResMan::SetLoadingThreadPriority>,
           ":param prio: positive for higher than normal, negative for lower priority",
           &VellSignatureOf<&VellResMan::SetLoadingThreadPriority>());
  c.Method("SetLoadingThreadCount", VellTypedMethod<&VellResMan::SetLoadingThreadCount>,
           ":param count: usually lower or equal to number of cores available, not lower than 1.",
           &VellSignatureOf<&VellResMan::SetLoadingThreadCount>());
  c.Method("RegisterResourceConstructor",
           VellTypedMethod<&VellResMan::PyRegisterResourceConstructor>,
           "Registers a function making the resources of dynamic:/name paths\n"
           ":param name: the name, case-insensitive\n"
           ":param function: called with the text after dynamic:/name/\n"
           "If the constructor with the \nsame name is already registered, the new function will "
           "override the old one.",
           &VellSignatureOf<&VellResMan::PyRegisterResourceConstructor>());
  c.Method("UnregisterResourceConstructor",
           VellTypedMethod<&VellResMan::PyUnregisterResourceConstructor>,
           "Removes the function registered for a name\n:param name: the name, case-insensitive",
           &VellSignatureOf<&VellResMan::PyUnregisterResourceConstructor>());
}

namespace {
using VellResManObject = RootRefLockWR<VellResMan>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellResManObject, 0));
}  // namespace

VellResMan::VellResMan() {
  // Only the limit is set here. The cache does not run until Initialize starts it.
  loadObjectCache.maxMemUsage = kLoadObjectCacheBudget;
}

// Shutdown may have run already. A second pass then finds null queues and a stopped cache, and the
// ticker is left alone if it no longer belongs to this manager.
VellResMan::~VellResMan() {
  Shutdown();
  DestroyDynamicResourceConstructors();
}

// Sets up both queues, the frame tick and the builder cache, and must be called on the main
// thread, whose id it records. The main-thread queue is created for this manager, while the
// background queue is the shared VeCallbackMan. Calling it again keeps the first and takes up the
// second anew.
bool VellResMan::Initialize() {
  void* created = nullptr;
  if (!m_queues[VELL_QUEUE_MAIN_THREAD] && VeClasses &&
      VeClasses->CreateInstance(Ve::Clsid("vell", "VellCallbackMan"), IVellCallbackMan::IID(),
                                &created))
    m_queues[VELL_QUEUE_MAIN_THREAD] = static_cast<IVellCallbackMan*>(created);
  if (m_queues[VELL_QUEUE_BACKGROUND]) m_queues[VELL_QUEUE_BACKGROUND]->Unlock();
  m_queues[VELL_QUEUE_BACKGROUND] = VeCallbackMan;
  // The shared queue gets a reference of its own here, to match the Unlock in Shutdown or in a
  // later Initialize.
  if (VeCallbackMan) VeCallbackMan->Lock();
  m_prepareWaitsRead = m_loadWaitsRead = {};  // a new queue may sit where a freed one was
  m_mainThread.store(ZorGetCurrentThreadId());
  VellResManRegisterTicker(this, true);
  loadObjectCache.Start();
  // Only the main-thread queue decides the result. A missing background queue is no failure here:
  // AddToQueue returns false for it, and its pending count reads as 0.
  return m_queues[VELL_QUEUE_MAIN_THREAD] != nullptr;
}

void VellResMan::StopLoadObjectCache() {
  if (loadObjectCache.IsStarted()) loadObjectCache.Stop();
}

// The order matters: the tick goes first, so that no new frame starts an Update on queues being
// let go, then the cache stops, and last the queues are released.
void VellResMan::Shutdown() {
  VellResManRegisterTicker(this, false);
  StopLoadObjectCache();
  for (int32_t index : {VELL_QUEUE_BACKGROUND, VELL_QUEUE_MAIN_THREAD}) {
    // The slot is nulled before the reference is dropped, so code run by the release finds no
    // queue rather than a dying one.
    if (IVellCallbackMan* queue = std::exchange(m_queues[index], nullptr)) queue->Unlock();
  }
  m_prepareWaitsRead = m_loadWaitsRead = {};
}

// An index that is neither queue gives null, the same answer as a queue that is not set up.
// Callers therefore need one check, and a bad index cannot read outside the array.
IVellCallbackMan* VellResMan::Queue(int32_t index) const {
  return index == VELL_QUEUE_MAIN_THREAD || index == VELL_QUEUE_BACKGROUND ? m_queues[index]
                                                                           : nullptr;
}

// The frame's share of main-thread work: run queued calls until the time is used up, then refresh
// the figures that Python and the statistics show. Without a main-thread queue the loop is skipped
// and the figures are still brought up to date.
void VellResMan::Update() {
  tmTaskletZone zone(2, "VellResMan::Update");
  IVellCallbackMan* mainQueue = m_queues[VELL_QUEUE_MAIN_THREAD];
  IVellCallbackMan* background = m_queues[VELL_QUEUE_BACKGROUND];
  const uint64_t start = ZorGetTimestamp();
  float elapsed = 0.0f;
  preparesHandledLastTick = 0;
  while (mainQueue) {
    // Called before each single call and not once per frame, so the background queue gets its turn
    // on the main thread even while a long run of calls is handled, and also when nothing is
    // waiting.
    if (background) background->OnMainThreadUpdate();
    const bool ran = mainQueue->RunOne();
    // Taken before the exit check, so the time of the last, empty attempt is part of
    // mainThreadMaxTime too.
    elapsed = SecondsSince(start);
    if (!ran) break;
    ++preparesHandledLastTick;
    const uint32_t pending = static_cast<uint32_t>(mainQueue->GetPendingCount());
    // The test comes after a call has run, so at least one is handled per frame even with a time
    // slice of 0. With a slice of 0.005 and a limit of 100, a frame at 0.006 seconds stops when 40
    // calls wait, but goes on with 150 until no more than 100 are left.
    if (!(elapsed < mainThreadTimeSlice ||
          pending > static_cast<uint32_t>(maxAllowedInPrepareQueue)))
      break;
  }
  preparesHandledTotal += preparesHandledLastTick;
  preparesHandledPerTickMax = std::max(preparesHandledPerTickMax, preparesHandledLastTick);
  mainThreadMaxTime = std::max(mainThreadMaxTime, elapsed);

  // Read after the loop, so calls that the handled ones added to either queue are included.
  pendingPrepares = static_cast<int32_t>(GetPendingPrepares());
  pendingLoads = static_cast<int32_t>(GetPendingLoads());
  RefreshQueueWaits(mainQueue, m_prepareWaitsRead, prepareQueueTimeMax, prepareQueueTimeAverage);
  RefreshQueueWaits(background, m_loadWaitsRead, loadQueueTimeMax, loadQueueTimeAverage);
  s_pendingLoads.Set(static_cast<uint32_t>(pendingLoads));
  s_pendingPrepares.Set(static_cast<uint32_t>(pendingPrepares));
}

// An idle frame leaves the figures as they are instead of locking each queue twice for them.
void VellResMan::RefreshQueueWaits(IVellCallbackMan* queue, QueueWaitsRead& read, float& maximum,
                                   float& average) {
  if (!queue) {
    // With no queue the last figures would go stale, so they are zeroed. The remembered pair is
    // reset as well, so that the next queue is read from scratch.
    maximum = average = 0.0f;
    read = {};
    return;
  }
  // Read before the figures: a change meanwhile moves it again, and the next frame rereads.
  const uint64_t version = queue->GetQueueWaitVersion();
  // Both parts must match: two queues can have equal version numbers, and one queue's version
  // moves when its wait figures change.
  if (read.queue == queue && read.version == version) return;
  maximum = queue->GetMaxQueueWait();
  average = queue->GetAverageQueueWait();
  read = {queue, version};
}

// Compares with the id stored by Initialize. The id is atomic because AddToQueue asks this from
// worker threads.
bool VellResMan::IsMainThread() {
  return m_mainThread.load() == ZorGetCurrentThreadId();
}

// False means that there was no such queue and the callback will not run, so the caller still has
// to deal with its context. The flags are narrowed to eight bits, and `id` receives what
// CancelFromQueue later needs.
bool VellResMan::AddToQueue(int32_t queue, VellCallbackFunction callback, void* context,
                            int32_t flags, int32_t* id) {
  IVellCallbackMan* target = Queue(queue);
  if (!target) return false;
  target->Add(callback, context, static_cast<uint8_t>(flags), id);
  // A completion from a worker must not wait out the frame's sleep.
  if (queue == VELL_QUEUE_MAIN_THREAD && !IsMainThread()) VellWakePump();
  return true;
}

void VellResMan::CancelFromQueue(int32_t queue, int32_t id) {
  tmTaskletZone zone(2, "VellResMan::CancelFromQueue");
  // Counts calls and not successful cancellations: a call for a missing queue is included.
  s_cancelCount.Inc();
  if (IVellCallbackMan* target = Queue(queue)) target->Cancel(id);
}

uint32_t VellResMan::GetTotalAddedToQueue(int32_t queue) {
  // Ids are handed out from 1 on, one per call added.
  IVellCallbackMan* target = Queue(queue);
  // After three calls the next id is 4, which gives 3. Calls that have run or were cancelled are
  // still part of this total.
  return target ? static_cast<uint32_t>(target->GetNextId() - 1) : 0;
}

// Runs at most one call and reports whether one ran. Calls run this way bypass the time slice and
// are missing from the preparesHandled figures, which only Update keeps.
bool VellResMan::RunMainThreadQueue() {
  IVellCallbackMan* mainQueue = m_queues[VELL_QUEUE_MAIN_THREAD];
  return mainQueue && mainQueue->RunOne();
}

void VellResMan::SuspendQueue(int32_t queue) {
  if (IVellCallbackMan* target = Queue(queue)) target->Suspend();
}

void VellResMan::ResumeQueue(int32_t queue) {
  if (IVellCallbackMan* target = Queue(queue)) target->Resume();
}

void VellResMan::SetUrgentResourceLoads(bool enable) {
  // Changes nothing that is already queued. The flag is only kept here, for code that asks through
  // GetUrgentResourceLoads.
  m_urgentResourceLoads = enable;
}

bool VellResMan::GetUrgentResourceLoads() {
  return m_urgentResourceLoads;
}

// Holds the calling thread until the bytes fit the budget, for at most kReserveAttempts rounds of
// kReserveSleepMs each. It gives no sign of whether the bytes were counted, so callers release
// them in either case.
void VellResMan::ReserveBackgroundLoadMemory(uint32_t bytes) {
  for (int32_t attempt = 0; attempt < kReserveAttempts; ++attempt) {
    {
      ZorMutexScoped lock(m_backgroundLoadMemoryMutex);
      // The sum is made in 64 bits: 4,000,000,000 in use plus 500,000,000 would wrap in 32 bits
      // and seem to fit.
      const uint64_t wanted = uint64_t{m_backgroundLoadMemoryInUse} + bytes;
      // The total has to stay below the budget, not reach it: with a budget of 100 and 60 in use,
      // 39 more pass and 40 more wait. A single request as large as the budget therefore runs into
      // the timeout.
      if (wanted < static_cast<uint32_t>(backgroundLoadMemoryBudget.load())) {
        m_backgroundLoadMemoryInUse = static_cast<uint32_t>(wanted);
        return;
      }
    }
    // The sleep lies outside the lock's scope, as ReleaseBackgroundLoadMemory needs the same mutex
    // to make room.
    ZorThreadSleep(kReserveSleepMs);
  }
  // Let through uncounted rather than risk a deadlock between loads.
  ZOR::LogFuncChannel(s_resManChannel, ZOR::LOGTYPE_WARN, 0,
                      "VellResMan::ReserveBackgroundLoadMemory timed out - allowing budget "
                      "overrun to prevent potential deadlock");
}

void VellResMan::ReleaseBackgroundLoadMemory(uint32_t bytes) {
  ZorMutexScoped lock(m_backgroundLoadMemoryMutex);
  // Loads that were let through uncounted release their bytes as well, so the amount is capped at
  // what is on the books. Releasing 30 with 10 in use gives 0 instead of wrapping around.
  m_backgroundLoadMemoryInUse -= std::min(m_backgroundLoadMemoryInUse, bytes);
}

uint32_t VellResMan::GetBackgroundLoadMemoryInUse() {
  ZorMutexScoped lock(m_backgroundLoadMemoryMutex);
  return m_backgroundLoadMemoryInUse;
}

// Calls still waiting in the background queue, or 0 without one. Update publishes the number, and
// PyWait uses it to see whether there is anything to wait for.
uint32_t VellResMan::GetPendingLoads() {
  IVellCallbackMan* queue = m_queues[VELL_QUEUE_BACKGROUND];
  return queue ? static_cast<uint32_t>(queue->GetPendingCount()) : 0;
}

uint32_t VellResMan::GetPendingPrepares() {
  IVellCallbackMan* queue = m_queues[VELL_QUEUE_MAIN_THREAD];
  return queue ? static_cast<uint32_t>(queue->GetPendingCount()) : 0;
}

void VellResMan::ResetQueueStats() {
  for (int32_t index : {VELL_QUEUE_BACKGROUND, VELL_QUEUE_MAIN_THREAD})
    if (IVellCallbackMan* queue = m_queues[index]) queue->ResetQueueStats();
}

void VellResMan::SetLoadingThreadPriority(int32_t priority) {
  // The background queue is the shared VeCallbackMan, so this reaches the threads for everything
  // queued there and not only for resource loads. The same goes for SetLoadingThreadCount.
  if (IVellCallbackMan* queue = m_queues[VELL_QUEUE_BACKGROUND]) queue->SetThreadPriority(priority);
}

void VellResMan::SetLoadingThreadCount(int32_t count) {
  IVellCallbackMan* queue = m_queues[VELL_QUEUE_BACKGROUND];
  if (!queue) return;
  queue->Stop();  // lets go of the interpreter lock while it joins
  // The count is changed while the threads are stopped. Values below 1 become 1, since a queue
  // without threads would leave its loads, and those waiting on them, pending.
  queue->SetThreadCount(static_cast<uint32_t>(std::max(count, 1)));
  queue->Start();
}

PyObject* VellResMan::PyWait(PyObject* self, PyObject* args) {
  VellResMan* resMan = VellSelf<VellResMan>(self);
  if (!resMan || !VellCheckArgumentCountOf(PyTuple_GET_SIZE(args), 0, 0)) return nullptr;
  const uint32_t loads = resMan->GetPendingLoads();
  const uint32_t prepares = resMan->GetPendingPrepares();
  // With nothing pending this returns before asking whether the tasklet may block, so Wait can
  // also be called where blocking is not allowed, as long as both queues are empty.
  if (loads == 0 && prepares == 0) Py_RETURN_NONE;
  if (!PyOS || !PyOS->CanBlock()) {
    PyErr_SetString(PyExc_RuntimeError, kCannotBlock);
    return nullptr;
  }
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_INFO, 0,
                      "VellResMain waiting for loads - %d pending loads, %d pending prepares",
                      static_cast<int32_t>(loads), static_cast<int32_t>(prepares));
  const int64_t before = VeOS ? VeOS->GetActualTime() : 0;
  // The call carries no function. It is queued with the fence flag, and its return marks the end
  // of the wait. The counts read above serve only the early return and the log.
  if (!VellResManBackgroundCall(nullptr, VELL_CALLBACK_FENCE)) return PyThunkLeave(nullptr);
  const int64_t after = VeOS ? VeOS->GetActualTime() : 0;
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_INFO, 0, "VellResMain waited for %g seconds",
                      static_cast<double>(after - before) * 1e-7);
  Py_RETURN_NONE;
}

PyObject* VellResMan::PyWaitUrgent(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCountOf(PyTuple_GET_SIZE(args), 0, 0)) return nullptr;
  // There is no early return for empty queues here, unlike in PyWait, so a tasklet that cannot
  // block gets the error even when nothing is pending.
  if (!PyOS || !PyOS->CanBlock()) {
    PyErr_SetString(PyExc_RuntimeError, kCannotBlock);
    return nullptr;
  }
  if (!VellResManBackgroundCall(nullptr, VELL_CALLBACK_URGENT | VELL_CALLBACK_FENCE))
    return PyThunkLeave(nullptr);
  Py_RETURN_NONE;
}

VellResMan& VellResManSingleton() {
  // Built on the first call, with the language making sure that threads arriving together see one
  // construction. Its queues stay null until someone calls Initialize.
  static RootNoLockWR<VellResMan> s_resMan;
  return s_resMan;
}

// The one place the ticker is (un)registered: the OS object's regular ticker "VeResMan".
void VellResManRegisterTicker(VellResMan* resMan, bool registered) {
  if (registered) {
    // The pointer is set before the ticker is registered, so the very first tick already finds its
    // manager. A later registration replaces an earlier one.
    s_ticker.store(resMan);
    if (VeOS) VeOS->RegisterTicker(&s_tickerEvents, kTickerName);
  } else {
    VellResMan* expected = resMan;
    // Only the manager that currently holds the tick may remove it: if A registers, then B, and A
    // shuts down, the exchange fails and B keeps its updates. `expected` is a local copy because a
    // failed exchange overwrites it.
    if (s_ticker.compare_exchange_strong(expected, nullptr) && VeOS)
      VeOS->UnregisterTicker(&s_tickerEvents, kTickerName);
  }
}
