// The asynchronous resource base: load on a worker, prepare on the main thread.
#include "VellAsyncRes.h"

#include <algorithm>

#include "IVellPaths.h"
#include "IVellResMan.h"
#include "IVellThreadMonitor.h"
#include "PlatformFile.h"
#include "ZorLog.h"
#include "diagnostics/TaskletZones.h"
#include "os/VellLogChannels.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"

namespace {

VellAsyncRes* Resource(PyObject* self) {
  return VellSelf<VellAsyncRes>(self);
}

// The state getter is a template argument, so each of the three properties gets its own plain
// function pointer. A null resource gives a null result, which in the Python C API means that the
// getter failed.
template <bool (VellAsyncRes::*State)()>
PyObject* StateProperty(PyObject* self) {
  VellAsyncRes* resource = Resource(self);
  return resource ? PyBool_FromLong((resource->*State)()) : nullptr;
}

}  // namespace

VELL_DEFINE_CLASS(VellAsyncRes, "vell", "VellAsyncRes", "") {
  c.Interface<IVellResource>();
  c.Member("path", &VellAsyncRes::path, Ve::EditRead, "");
  c.Member("ext", &VellAsyncRes::ext, Ve::EditRead, "");
  c.Property("isGood", Ve::VarBool, &StateProperty<&VellAsyncRes::IsGood>, nullptr, Ve::EditRead,
             "True if the resource was loaded and prepared successfully. If false, it is either\n"
             "not ready (still loading or preparing), or it failed. See 'isLoading' and "
             "'isPrepared'\nfor more details.");
  c.Property("isPrepared", Ve::VarBool, &StateProperty<&VellAsyncRes::IsPrepared>, nullptr,
             Ve::EditRead,
             "True if the resource has finished preparing, whether it was successful or not.");
  c.Property("isLoading", Ve::VarBool, &StateProperty<&VellAsyncRes::IsLoading>, nullptr,
             Ve::EditRead, "True if the resource is loading.");
  c.Method("IsLoading", VellTypedMethod<&VellAsyncRes::IsLoading>, "",
           &VellSignatureOf<&VellAsyncRes::IsLoading>());
  c.Method("IsPrepared", VellTypedMethod<&VellAsyncRes::IsPrepared>, "",
           &VellSignatureOf<&VellAsyncRes::IsPrepared>());
  c.Method("IsGood", VellTypedMethod<&VellAsyncRes::IsGood>, "",
           &VellSignatureOf<&VellAsyncRes::IsGood>());
  c.Method("Reload", VellTypedMethod<&VellAsyncRes::Reload>, "",
           &VellSignatureOf<&VellAsyncRes::Reload>());
}

namespace {
// No factory and not in the module: the record and Python type exist for derived classes.
VellRegisterClass s_registration(Ve::ClassRegistration{VellAsyncRes::ClassType_(), nullptr, 1});
}  // namespace

VellAsyncRes::VellAsyncRes() = default;

VellAsyncRes::~VellAsyncRes() {
  if (m_stream) m_stream->Unlock();
}

void VellAsyncRes::Initialize(const std::wstring& newPath, const std::wstring& newExt) {
  InitializeImpl(newPath, newExt);
}

// Starts one load cycle: parses the query, resets the state bits, then runs LoadAsync on the
// background queue or right here. For "a.dds?x=1&y", path keeps the whole text, while
// m_queryArguments becomes (x, "1") and (y, ""). Reload passes the path and ext members
// themselves, so newPath may be path and must not be read as an older value once path has changed.
void VellAsyncRes::InitializeImpl(const std::wstring& newPath, const std::wstring& newExt) {
  tmTaskletZone zone(2, "VellAsyncRes/Initialize");
  m_queryArguments.clear();
  const size_t question = newPath.find(L'?');
  if (question != std::wstring::npos) ParseQuery(newPath.substr(question + 1));
  path = newPath;
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_INFO, 0, "VellAsyncRes::Initialize: %s",
                      PlatformWideToNative(path).c_str());
  ext = newExt;
  // An empty path ends here: nothing is queued and no target is told, so the resource is left
  // neither prepared nor good.
  if (path.empty()) {
    Change(kPrepared | kGood, 0);
    return;
  }
  // Set before the load is queued: a worker may finish quickly, and setting kLoading after its
  // steps had cleared it would leave the resource loading for good.
  Change(kPrepared | kGood | kLoaded, kLoading);
  // On the main thread a successful load is also prepared inside this call, so the targets may be
  // told before Initialize returns.
  if (m_forceSynchronous) {
    LoadAsync();
    return;
  }
  m_urgent = VeResMan && VeResMan->GetUrgentResourceLoads();
  if (VeResMan && VeResMan->AddToQueue(VELL_QUEUE_BACKGROUND, &StaticLoadAsync, this,
                                       m_urgent ? VELL_CALLBACK_URGENT : 0, &m_loadCallId))
    return;
  LoadAsync();  // no background queue (before start-up or after shutdown): load here
}

// Splits at '&', then at the first '=' of each segment: "a=1&b&c=x=y" gives (a, "1"), (b, "") and
// (c, "x=y"). Repeated names stay in order and nothing is unescaped. An empty segment in the
// middle gives an empty pair, but a trailing '&' adds none.
void VellAsyncRes::ParseQuery(const std::wstring& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'&', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring segment = text.substr(start, end - start);
    const size_t equals = segment.find(L'=');
    if (equals == std::wstring::npos)
      m_queryArguments.emplace_back(segment, std::wstring());
    else
      m_queryArguments.emplace_back(segment.substr(0, equals), segment.substr(equals + 1));
    start = end + 1;
  }
}

// Names must match exactly, and the first of several duplicates wins. The pointer leads into
// m_queryArguments, so it is invalid after the next Initialize.
const VellAsyncRes::QueryArgument* VellAsyncRes::FindFirstQueryArgumentByName(
    const std::wstring& name) const {
  for (const QueryArgument& argument : m_queryArguments)
    if (argument.first == name) return &argument;
  return nullptr;
}

std::wstring VellAsyncRes::GetFilePath() const {
  // Without a '?', find returns npos and substr then yields the whole path.
  return path.substr(0, path.find(L'?'));
}

std::wstring VellAsyncRes::GetQuery() const {
  const size_t question = path.find(L'?');
  return question == std::wstring::npos ? std::wstring() : path.substr(question + 1);
}

bool VellAsyncRes::DoOpenStream() {
  if (m_stream) {
    m_stream->Unlock();
    m_stream = nullptr;
  }
  return VePaths && VePaths->Open(GetFilePath().c_str(), &m_stream) && m_stream;
}

void VellAsyncRes::LoadAsync() {
  tmTaskletZone zone(2, "VellAsyncRes/LoadAsync");
  ThreadStatusScope working(VELL_THREAD_WORKING);
  LoadingResult result = Failed;
  if (DoOpenStream()) {
    if (m_stream) {
      const int32_t size = m_stream->GetSize();
      // The amount is remembered so that ReleaseReservedBytes gives back exactly what was
      // reserved. A zero or negative size reserves nothing.
      m_reservedBytes = size > 0 ? static_cast<uint32_t>(size) : 0;
      if (m_reservedBytes && VeResMan) VeResMan->ReserveBackgroundLoadMemory(m_reservedBytes);
    }
    result = DoLoad();
  }
  // Failed sets only kNotifyOnDone, LoadedWithoutNotify only kLoaded, and other results both. This
  // must precede the queueing below, because the main thread may start PrepareAsync at once and it
  // reads kNotifyOnDone.
  Change(kNotifyOnDone,
         (result != LoadedWithoutNotify ? kNotifyOnDone : 0) | (result != Failed ? kLoaded : 0));
  const int32_t flags = m_urgent ? VELL_CALLBACK_URGENT : 0;
  // Success prepares inline when already on the main thread, whereas a failure is queued even from
  // there. If the queue refuses, either step runs on the current thread, so targets can be told on
  // a worker; ResourceWatch::Notify posts such calls onward.
  if (result != Failed) {
    if (!VeResMan || VeResMan->IsMainThread() ||
        !VeResMan->AddToQueue(VELL_QUEUE_MAIN_THREAD, &StaticPrepareAsync, this, flags,
                              &m_prepareCallId))
      PrepareAsync();
  } else {
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_WARN, 0,
                        "VellAsyncRes::LoadAsync: Failed to load '%s'",
                        PlatformWideToNative(GetPath()).c_str());
    if (!VeResMan || !VeResMan->AddToQueue(VELL_QUEUE_MAIN_THREAD, &StaticFailedLoadNotify, this,
                                           flags, &m_prepareCallId))
      StaticFailedLoadNotify(this);
  }
  // Cleared last: while the id is nonzero, Shutdown still cancels the load, even if the prepare
  // step has already finished.
  Clear(m_loadCallId);
}

// DoPrepare comes first because it may still need the stream. The id is cleared before the targets
// are told, so a target that calls Reload neither cancels the step it is running in nor has its
// new id wiped afterwards.
void VellAsyncRes::PrepareAsync() {
  tmTaskletZone zone(2, "VellAsyncRes/PrepareAsync");
  const bool ok = DoPrepare();
  CloseStream();
  Clear(m_prepareCallId);
  Change(kLoading, kPrepared | (ok ? kGood : 0));  // good is never cleared here
  if (Has(kNotifyOnDone)) TellRebuild();
}

void VellAsyncRes::StaticLoadAsync(void* context) {
  static_cast<VellAsyncRes*>(context)->LoadAsync();
}

void VellAsyncRes::StaticPrepareAsync(void* context) {
  static_cast<VellAsyncRes*>(context)->PrepareAsync();
}

// Ends a failed load as prepared but not good. It shares m_prepareCallId with the prepare step, so
// CancelPendingLoad covers both, and it tells the targets without looking at kNotifyOnDone.
void VellAsyncRes::StaticFailedLoadNotify(void* context) {
  if (!context) {
    ZOR::LogFuncChannel(
        VellMainChannel(), ZOR::LOGTYPE_ERR, 0,
        "VellAsyncRes::StaticFailedLoadNotify: pContext is NULL!  Debug this, its important");
    return;
  }
  auto* resource = static_cast<VellAsyncRes*>(context);
  Clear(resource->m_prepareCallId);
  resource->Change(kLoaded | kLoading, kPrepared);
  resource->CloseStream();
  resource->TellRebuild();
}

// Changes several bits in one atomic step, so readers never see half a transition. Clearing comes
// before setting: a bit in both masks ends up set, which LoadAsync relies on for kNotifyOnDone. A
// failed exchange reloads seen, and the new value is computed again.
void VellAsyncRes::Change(uint32_t clear, uint32_t set) {
  std::atomic_ref<uint32_t> state(m_state);
  uint32_t seen = state.load(std::memory_order_relaxed);
  while (!state.compare_exchange_weak(seen, (seen & ~clear) | set, std::memory_order_acq_rel)) {
  }
}

void VellAsyncRes::ReleaseReservedBytes() {
  if (m_reservedBytes == 0) return;
  if (VeResMan) VeResMan->ReleaseBackgroundLoadMemory(m_reservedBytes);
  m_reservedBytes = 0;
}

void VellAsyncRes::CloseStream() {
  ReleaseReservedBytes();
  // m_stream is null before OnCloseStream runs, and a second call finds nothing to close.
  if (IVellStream* stream = std::exchange(m_stream, nullptr)) {
    stream->Unlock();
    OnCloseStream();
  }
}

void VellAsyncRes::CancelPendingLoad() {
  tmTaskletZone zone(2, "VellAsyncRes/CancelPendingLoad");
  // The ids in the order their comment gives.
  if (const int32_t load = Take(m_loadCallId)) {
    if (VeResMan) VeResMan->CancelFromQueue(VELL_QUEUE_BACKGROUND, load);
    Change(kLoading, 0);
  }
  // Taken only after the load was dealt with, since a LoadAsync that was already running may have
  // queued this step meanwhile.
  if (const int32_t prepare = Take(m_prepareCallId)) {
    if (VeResMan) VeResMan->CancelFromQueue(VELL_QUEUE_MAIN_THREAD, prepare);
    Change(kLoading, 0);
  }
  CloseStream();
}

// Pending steps are cancelled first so that none completes the old load after the targets have
// released their data. The new load starts only once they have been told.
void VellAsyncRes::Reload() {
  CancelPendingLoad();
  TellRelease();
  Initialize(path, ext);
}

// OnShutdown runs whether or not anything was pending, and after the cancelling. The targets are
// not told.
void VellAsyncRes::Shutdown() {
  tmTaskletZone zone(2, "VellAsyncRes::Shutdown");
  // A load call may still be finishing on a worker after the prepare step ran (see the ids).
  if (IsLoading() || Read(m_loadCallId) != 0) CancelPendingLoad();
  OnShutdown();
}

void VellAsyncRes::AddNotifyTarget(IVellAsyncResNotifyTarget* target) {
  // Appended first: a target that removes itself while told is not left behind.
  m_reloadNotifyTargets.push_back(target);
  // Prepared includes a failed load, so the target must check IsGood itself.
  if (IsPrepared()) target->RebuildCachedData(this);
}

// Removes one entry per call, so a target added twice must be removed twice. The list holds plain
// pointers: a target has to remove itself before it is destroyed, as ResourceWatch does.
void VellAsyncRes::RemoveNotifyTarget(IVellAsyncResNotifyTarget* target) {
  auto found = std::find(m_reloadNotifyTargets.begin(), m_reloadNotifyTargets.end(), target);
  if (found == m_reloadNotifyTargets.end()) {
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, "%s - target not registered",
                        "VellAsyncRes::RemoveNotifyTarget");
    return;
  }
  m_reloadNotifyTargets.erase(found);
}

void VellAsyncRes::NotifyRebuildCachedData() {
  TellRebuild();
}

void VellAsyncRes::NotifyReleaseCachedData() {
  TellRelease();
}

void VellAsyncRes::TellTargets(void (IVellAsyncResNotifyTarget::*notice)(IVellResource*)) {
  // A target may drop the last reference to this resource: it lives to the end of the walk.
  const VellSmartPtr<IRoot> alive(GetRawRoot());
  // Walks a copy because targets may add or remove entries while being told. With A and B
  // registered, if A removes B, the copy still holds B but the lookup below skips it. A target
  // added during the walk is not in the copy; AddNotifyTarget tells it directly if the resource is
  // prepared.
  const std::vector<IVellAsyncResNotifyTarget*> targets = m_reloadNotifyTargets;
  for (IVellAsyncResNotifyTarget* target : targets) {
    // One told earlier may have removed (even destroyed) a later one: only those still
    // registered are told.
    if (std::find(m_reloadNotifyTargets.begin(), m_reloadNotifyTargets.end(), target) ==
        m_reloadNotifyTargets.end())
      continue;
    (target->*notice)(this);
  }
}

void VellAsyncRes::TellRebuild() {
  TellTargets(&IVellAsyncResNotifyTarget::RebuildCachedData);
}

void VellAsyncRes::TellRelease() {
  TellTargets(&IVellAsyncResNotifyTarget::ReleaseCachedData);
}
