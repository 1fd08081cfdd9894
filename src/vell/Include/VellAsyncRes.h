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
  bool IsLoading() override { return Read(m_loading) == 1; }
  bool IsPrepared() override { return Read(m_prepared) == 1; }
  bool IsGood() override { return Read(m_good) == 1; }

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
  void SetPrepared(bool prepared) { Write(m_prepared, prepared ? 1 : 0); }
  void SetGood(bool good) { Write(m_good, good ? 1 : 0); }

  virtual LoadingResult DoLoad() { return Failed; }
  virtual bool DoPrepare() { return false; }
  virtual bool DoOpenStream();
  virtual void OnShutdown() {}
  virtual void OnCloseStream() {}

  std::vector<QueryArgument> m_queryArguments;
  IVellStream* m_stream = nullptr;  // one reference; the worker's until the hand-over

 private:
  // The state words are read and written whole from any thread; the queues write the call ids
  // through their id pointers the same way.
  static int32_t Read(const int32_t& word) {
    return std::atomic_ref<const int32_t>(word).load(std::memory_order_acquire);
  }
  static void Write(int32_t& word, int32_t value) {
    std::atomic_ref<int32_t>(word).store(value, std::memory_order_release);
  }
  static int32_t Take(int32_t& word) { return std::atomic_ref<int32_t>(word).exchange(0); }
  void ReleaseReservedBytes();
  // Snapshots: a target may add or remove targets while it is told.
  void TellRebuild();
  void TellRelease();
  void TellTargets(void (IVellAsyncResNotifyTarget::*notice)(IVellResource*));

  uint32_t m_reservedBytes = 0;
  int32_t m_loading = 0;
  int32_t m_prepared = 0;
  int32_t m_loaded = 0;
  int32_t m_notifyOnDone = 1;
  int32_t m_good = 0;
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
