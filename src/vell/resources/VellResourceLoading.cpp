// The resource-loading start-up: the singletons, the worker threads and what exists from load.
#include "resources/VellResourceLoading.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cwctype>

#include "IVellClasses.h"
#include "IVellObjectMetadata.h"
#include "IVellOS.h"
#include "IVellResMan.h"
#include "os/VellLogChannels.h"
#include "ZorLog.h"
#include "python/VellModuleRegistry.h"
#include "resources/MotherLode.h"
#include "resources/VellObjectRecycler.h"
#include "resources/VellResMan.h"
#include "resources/VellThreadMonitor.h"
#include "streams/RemoteCopyWriter.h"
#include "streams/RemoteFileCache.h"

IVellResMan* VeResMan = nullptr;
IMotherLode* VeMotherLode = nullptr;
IVellObjectRecycler* VeObjectRecycler = nullptr;
IVellCallbackMan* VeCallbackMan = nullptr;

namespace {

uint32_t SystemProcessorCount() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

uint32_t (*s_processorCount)() = &SystemProcessorCount;

struct ModuleObjects {
  ModuleObjects() {
    static VellRegisterModuleObject s_resMan("resMan", reinterpret_cast<IRoot**>(&VeResMan));
    static VellRegisterModuleObject s_recycler("recycler",
                                               reinterpret_cast<IRoot**>(&VeObjectRecycler));
    static VellRegisterModuleObject s_metadata("objectMetadata",
                                               reinterpret_cast<IRoot**>(&VeObjectMetadata));
    static VellRegisterModuleObject s_monitor("threadMonitor",
                                              reinterpret_cast<IRoot**>(&VeThreadMonitor));
  }
} s_moduleObjects;

template <class I>
I* Create(const char* className) {
  void* out = nullptr;
  if (!VeClasses || !VeClasses->CreateInstance(Ve::Clsid("vell", className), I::IID(), &out))
    return nullptr;
  return static_cast<I*>(out);
}

int32_t StartupArgument(const wchar_t* key) {
  return VeOS && VeOS->HasStartupArg(key) ? VellWideToInt(VeOS->GetStartupArgValue(key)) : 0;
}

// At exit the workers stop before the statics they use are destroyed: running calls finish,
// queued ones are dropped. Registered after those statics exist, so it runs first.
void StopWorkersAtExit() {
  if (VeCallbackMan) VeCallbackMan->Stop();
}

}  // namespace

uint32_t VellResManDefaultThreadCount(uint32_t processors) {
  const uint32_t count = 8 * processors - 8;
  return count < 4 ? 4 : count > 24 ? 24 : count;
}

int32_t VellWideToInt(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

void VellStopResourceCaches() {
  if (VeMotherLode) VeMotherLode->Stop();
  if (VeResMan) VellResManSingleton().StopLoadObjectCache();
}

void VellSetProcessorCountSource(uint32_t (*source)()) {
  s_processorCount = source ? source : &SystemProcessorCount;
}

bool VellInitializeResourceLoading() {
  if (VeResMan) return true;
  VeThreadMonitor = &VellThreadMonitorSingleton();  // first: the workers report through it
  // Made before the exit hook is registered, so that it outlives the workers the hook stops.
  VellResMan& resMan = VellResManSingleton();

  uint32_t threads = static_cast<uint32_t>(StartupArgument(L"resManThreadCount"));
  if (threads == 0) threads = VellResManDefaultThreadCount(s_processorCount());
  const int32_t priority = StartupArgument(L"resManThreadPriority");

  VeCallbackMan = Create<IVellCallbackMan>("VellCallbackMan");
  if (!VeCallbackMan) return false;
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_INFO, 0,
                      "Starting callback manager with %d threads at priority %d",
                      static_cast<int32_t>(threads), priority);
  VeCallbackMan->SetThreadPriority(priority);
  VeCallbackMan->SetThreadCount(threads);
  VeCallbackMan->SetName("VeCallbackMan");
  VeCallbackMan->Start();
  // Downloaded copies still queued at exit are stored. Registered before the workers' stop, so
  // it runs after it, when no worker queues another; a requested termination stores them too.
  static const bool s_storeAtExit = [] {
    if (VeOS) VeOS->AddIndispensableTerminationStep(&VellFinishStoringCopies);
    return std::atexit(&VellFinishStoringCopies) == 0;
  }();
  (void)s_storeAtExit;
  static const bool s_stopAtExit = std::atexit(&StopWorkersAtExit) == 0;
  (void)s_stopAtExit;

  VeMotherLode = Create<IMotherLode>("MotherLode");
  if (!VeMotherLode) return false;
  VeMotherLode->Start();
  // Neither service's result stops the start-up.
  VeObjectRecycler = Create<IVellObjectRecycler>("VellObjectRecycler");
  VeObjectMetadata = Create<IVellObjectMetadata>("VellObjectMetadata");

  resMan.Initialize();
  VeResMan = &resMan;
  VeRemoteFileCache = &VellRemoteFileCacheSingleton();
  return true;
}
