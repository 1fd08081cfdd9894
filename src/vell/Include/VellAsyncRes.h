// Resources: data loaded by path that stays shared while it is used. VellAsyncRes is the base
// the engine's resource classes derive from: the data is read on a background worker (DoLoad)
// and finished on the main thread (DoPrepare); the loading, prepared and good states can be
// read from any thread. A query after '?' in the path (name.ext?key=value&flag) is parsed,
// objects that follow the resource hear when it was (re)loaded, and the size being read
// counts against the resource manager's budget for background loads.
//
// A derived class overrides DoLoad (read m_stream on a worker, touching nothing the main thread
// uses), DoPrepare (main thread), and where needed DoOpenStream, OnCloseStream and OnShutdown.
// Shutdown must run before the object is destroyed: compose resources with
// RootRefLockWRShutdown, whose last release runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "IRoot.h"
#include "IVellStream.h"
#include "VellClass.h"
#include "ZorExport.h"

class IVellResource : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellResource)

  // Starts loading the resource named by path; ext is the caller's additional extension.
  virtual void Initialize(const std::wstring& path, const std::wstring& ext) = 0;
  virtual std::wstring GetPath() = 0;
  virtual std::wstring GetExt() = 0;
  virtual bool IsLoading() = 0;
  virtual bool IsPrepared() = 0;
  virtual bool IsGood() = 0;

 protected:
  ~IVellResource() = default;
};

// Follows a resource's (re)loading.
class IVellAsyncResNotifyTarget {
 public:
  // The resource is about to load again: drop what was derived from its data.
  virtual void ReleaseCachedData(IVellResource* resource) = 0;
  // The resource finished loading (well or not), or asks its followers to rebuild.
  virtual void RebuildCachedData(IVellResource* resource) = 0;

 protected:
  ~IVellAsyncResNotifyTarget() = default;
};

class ZOR_API VellAsyncRes : public IVellResource {
  VELL_CLASS(VellAsyncRes, IVellResource)

 public:
  enum LoadingResult : int32_t {
    Failed = 0,
    Loaded = 1,               // prepare, then tell the targets
    LoadedWithoutNotify = 2,  // prepare only
  };

  VellAsyncRes();
  virtual ~VellAsyncRes();

  void Initialize(const std::wstring& path, const std::wstring& ext) override;
  std::wstring GetPath() override { return path; }
  std::wstring GetExt() override { return ext; }
  bool IsLoading() override { return Has(kLoading); }
  bool IsPrepared() override { return Has(kPrepared); }
  bool IsGood() override { return Has(kGood); }

  // The path without its query, and the query without its '?'.
  std::wstring GetFilePath() const;
  std::wstring GetQuery() const;
  void Reload();
  void Shutdown();
  void CancelPendingLoad();
  // Every later Initialize (and Reload) loads on the calling thread.
  void ForceSynchronousLoad() { m_forceSynchronous = true; }
  void AddNotifyTarget(IVellAsyncResNotifyTarget* target);
  void RemoveNotifyTarget(IVellAsyncResNotifyTarget* target);

  // Queue entry points; the context is the resource.
  static void StaticLoadAsync(void* context);
  static void StaticPrepareAsync(void* context);
  static void StaticFailedLoadNotify(void* context);

  // The script members.
  std::wstring path;
  std::wstring ext;

 protected:
  using QueryArgument = std::pair<std::wstring, std::wstring>;

  void InitializeImpl(const std::wstring& path, const std::wstring& ext);
  void ParseQuery(const std::wstring& text);
  const QueryArgument* FindFirstQueryArgumentByName(const std::wstring& name) const;
  void LoadAsync();
  void PrepareAsync();
  void CloseStream();
  void NotifyRebuildCachedData();
  void NotifyReleaseCachedData();
  void SetPrepared(bool prepared) { Change(prepared ? 0u : kPrepared, prepared ? kPrepared : 0u); }
  void SetGood(bool good) { Change(good ? 0u : kGood, good ? kGood : 0u); }

  virtual LoadingResult DoLoad() { return Failed; }
  virtual bool DoPrepare() { return false; }
  virtual bool DoOpenStream();
  virtual void OnShutdown() {}
  virtual void OnCloseStream() {}

  std::vector<QueryArgument> m_queryArguments;
  IVellStream* m_stream = nullptr;  // one reference; the worker's until the hand-over

 private:
  // The state, one word of these bits: loading from Initialize until the prepare step or the
  // failure notice ran (or the load was cancelled); loaded once DoLoad succeeded; prepared once
  // the prepare step or the failure notice ran; good once DoPrepare succeeded; notify-on-done
  // whether the prepare step tells the targets.
  static constexpr uint32_t kLoading = 1;
  static constexpr uint32_t kLoaded = 2;
  static constexpr uint32_t kPrepared = 4;
  static constexpr uint32_t kGood = 8;
  static constexpr uint32_t kNotifyOnDone = 16;
  bool Has(uint32_t bit) const {
    return (std::atomic_ref<const uint32_t>(m_state).load(std::memory_order_acquire) & bit) != 0;
  }
  // The one writer of the state: clears, then sets, as one step seen whole from any thread.
  void Change(uint32_t clear, uint32_t set);
  // The queues write the call ids through their id pointers; read and cleared whole here.
  static int32_t Read(const int32_t& id) {
    return std::atomic_ref<const int32_t>(id).load(std::memory_order_acquire);
  }
  static void Clear(int32_t& id) {
    std::atomic_ref<int32_t>(id).store(0, std::memory_order_release);
  }
  static int32_t Take(int32_t& id) { return std::atomic_ref<int32_t>(id).exchange(0); }
  void ReleaseReservedBytes();
  // Snapshots: a target may add or remove targets while it is told.
  void TellRebuild();
  void TellRelease();
  void TellTargets(void (IVellAsyncResNotifyTarget::*notice)(IVellResource*));

  uint32_t m_reservedBytes = 0;
  uint32_t m_state = kNotifyOnDone;
  // The ids of the queued steps, 0 when none. The load id is stored by the queue before any
  // worker can take the call, and the worker clears it last, after it queued (or ran) the
  // prepare step: while it is set a worker may still be inside LoadAsync. So a cancel takes the
  // load id first (waiting out a running load) and reads the prepare id only afterwards, and a
  // release cancels while either loading is set or the load id is, since the prepare step may
  // already have run. The prepare step clears its id before it marks the resource prepared.
  int32_t m_loadCallId = 0;
  int32_t m_prepareCallId = 0;
  bool m_urgent = false;
  bool m_forceSynchronous = false;
  std::vector<IVellAsyncResNotifyTarget*> m_reloadNotifyTargets;
};

// A resource factory for one file extension: a new resource with one reference, or null.
using VellResourceFactory = IVellResource* (*)(const wchar_t* path);

// Registers or replaces the factory of an extension (stored lower-cased, without the dot).
// Safe from static initialisers.
ZOR_API void VellResManRegisterFileExtension(const wchar_t* extension, VellResourceFactory factory);
