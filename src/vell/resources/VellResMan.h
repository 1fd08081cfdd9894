// The resource manager: the static singleton behind VeResMan and `vell.resMan`. Queue 0 is a
// thread-less callback manager drained on the main thread each frame within a time slice;
// queue 1 is VeCallbackMan with its workers. An instance made from Python has no queues: it
// reports nothing pending and its queue operations do nothing.
#pragma once

#include <Python.h>

#include <atomic>
#include <map>
#include <string>
#include <cstdint>

#include "IVellResMan.h"
#include "VellClass.h"
#include "python/VellPyCall.h"
#include "python/VellScriptCallback.h"
#include "resources/MotherLode.h"
#include "streams/VellPathArgument.h"
#include "ZorMutex.h"
#include "ZorStatisticsEntry.h"

class VellResMan : public IVellResMan {
  VELL_CLASS(VellResMan, IVellResMan)

 public:
  // The budget's patience: attempts and the sleep between them.
  static constexpr int32_t kReserveAttempts = 50;
  static constexpr uint32_t kReserveSleepMs = 20;
  static constexpr int32_t kLoadObjectCacheBudget = 0x100000;  // 1 MiB

  VellResMan();
  virtual ~VellResMan();

  // Makes queue 0, takes VeCallbackMan as queue 1, records the main thread, registers the
  // ticker. Leaves VeCallbackMan's workers alone, as Shutdown does.
  bool Initialize();
  void Shutdown();
  // Releases what the builder cache holds and keeps nothing afterwards.
  void StopLoadObjectCache();
  // The per-frame drain of queue 0.
  void Update();

  bool IsMainThread() override;
  bool AddToQueue(int32_t queue, VellCallbackFunction callback, void* context, int32_t flags,
                  int32_t* id) override;
  void CancelFromQueue(int32_t queue, int32_t id) override;
  uint32_t GetTotalAddedToQueue(int32_t queue) override;
  bool RunMainThreadQueue() override;
  void SuspendQueue(int32_t queue) override;
  void ResumeQueue(int32_t queue) override;
  void SetUrgentResourceLoads(bool enable) override;
  bool GetUrgentResourceLoads() override;
  void ReserveBackgroundLoadMemory(uint32_t bytes) override;
  void ReleaseBackgroundLoadMemory(uint32_t bytes) override;
  uint32_t GetPendingLoads() override;
  uint32_t GetPendingPrepares() override;
  bool GetResourceW(const std::wstring& path, const std::wstring& ex, const Ve::IID& iid,
                    void** out, IVellResourceListener* listener) override;
  void RegisterDynamicResourceConstructor(const wchar_t* name,
                                          IVellDynamicResourceConstructor* constructor) override;
  void UnregisterDynamicResourceConstructor(const wchar_t* name) override;
  bool GetResource(const std::string& path, const std::string& ex, const Ve::IID& iid, void** out,
                   IVellResourceListener* listener) override;

  // The script surface of resources.
  VellOrFailure<VellSmartPtr<IRoot>> PyGetResource(const VellResPathKey& path, std::wstring ex);
  void PyRegisterResourceConstructor(std::wstring name, VellScriptCallback function);
  void PyUnregisterResourceConstructor(std::wstring name);
  // Loading and saving object files by path (VellResManLoading.cpp).
  IRoot* LoadObjectW(const wchar_t* path, bool skipInitialize) override;
  IRoot* LoadObject(const char* path, bool skipInitialize) override;
  bool SaveObjectW(IRoot* object, const wchar_t* path) override;
  bool SaveObject(IRoot* object, const char* path) override;

  void ResetQueueStats();
  void SetLoadingThreadPriority(int32_t priority);
  void SetLoadingThreadCount(int32_t count);
  uint32_t GetBackgroundLoadMemoryInUse();

  PyObject* PyLoadObject(VellPath path);
  PyObject* PyLoadObjectWithoutInitialize(VellPath path);
  static PyObject* PySaveObject(PyObject* self, PyObject* args);
  static PyObject* PySaveObjectToYamlString(PyObject* self, PyObject* args);
  static PyObject* PyLoadObjectFromYamlString(PyObject* self, PyObject* args);
  static PyObject* PyWait(PyObject* self, PyObject* args);
  static PyObject* PyWaitUrgent(PyObject* self, PyObject* args);

  // Script members, in the class record's order. Workers read the budget while scripts write
  // it, so it is an atomic behind a property.
  bool loadObjectCacheEnabled = true;
  float loadObjectTimeSlice = 0.005f;
  // Parsed object builders by normalised path; counted through the resource manager, started
  // and stopped with it.
  RootParentLockWR<MotherLode> loadObjectCache{static_cast<IVellResMan*>(this)};
  float mainThreadTimeSlice = 0.005f;
  float mainThreadMaxTime = 0.0f;
  std::atomic<int32_t> backgroundLoadMemoryBudget{268435456};
  int32_t pendingLoads = 0;
  int32_t pendingPrepares = 0;
  int32_t preparesHandledLastTick = 0;
  int32_t preparesHandledPerTickMax = 0;
  int32_t preparesHandledTotal = 0;
  int32_t maxAllowedInPrepareQueue = 256;  // compared unsigned
  float loadQueueTimeAverage = 0.0f;
  float loadQueueTimeMax = 0.0f;
  float prepareQueueTimeAverage = 0.0f;
  float prepareQueueTimeMax = 0.0f;

 private:
  // The queue and its wait-figures version the published figures were last read at.
  struct QueueWaitsRead {
    IVellCallbackMan* queue = nullptr;
    uint64_t version = 0;
  };
  static void RefreshQueueWaits(IVellCallbackMan* queue, QueueWaitsRead& read, float& maximum,
                                float& average);
  IVellCallbackMan* Queue(int32_t index) const;
  // `key`, when given, is the normal form of path + ex already: it is not normalised again.
  bool GetResourceByKey(const std::wstring& path, const std::wstring& ex, const std::wstring* key,
                        const Ve::IID& iid, void** out, IVellResourceListener* listener);
  IVellResource* GetResourceHelper(const std::wstring& path, const std::wstring& ex,
                                   const std::wstring* key, IVellResourceListener* listener);
  IVellResource* MakeDynamicResource(const std::wstring& key, IVellResourceListener* listener);
  IVellResource* MakeResourceByExtension(const std::wstring& path, const std::wstring& ex,
                                         const std::wstring& key, IVellResourceListener* listener);
  void DestroyDynamicResourceConstructors();

  // By lower-cased name; the constructors are owned.
  std::map<std::wstring, IVellDynamicResourceConstructor*> m_dynamicConstructors;
  PyObject* PyLoadObjectImpl(const std::wstring& path, bool skipInitialize);
  std::string ReadFileForLoad(const std::wstring& key, VellSmartPtr<IVellStream>& stream);

  // Remote files a load is fetching now, by normalised path, with the loads holding each.
  std::map<std::wstring, int32_t> m_pathsBeingRead;

  bool m_urgentResourceLoads = false;
  std::atomic<uint32_t> m_mainThread{0};
  IVellCallbackMan* m_queues[2] = {nullptr, nullptr};
  QueueWaitsRead m_prepareWaitsRead;
  QueueWaitsRead m_loadWaitsRead;
  ZorMutex m_backgroundLoadMemoryMutex{"VellResMan", "m_backgroundLoadMemoryMutex"};
  uint32_t m_backgroundLoadMemoryInUse = 0;
};

// The static singleton (published as VeResMan by the resource-loading start-up).
VellResMan& VellResManSingleton();

// Adds the resource manager to, or takes it off, the frame's regular tickers as "VeResMan".
void VellResManRegisterTicker(VellResMan* resMan, bool registered);
