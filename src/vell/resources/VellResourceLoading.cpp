// The resource-loading start-up: the singletons and the worker threads.
#include <algorithm>
#include <thread>

#include "IVellResMan.h"
#include "resources/MotherLode.h"
#include "resources/VellCallbackMan.h"
#include "resources/VellObjectRecycler.h"
#include "resources/VellResMan.h"

IVellResMan* VeResMan = nullptr;
IMotherLode* VeMotherLode = nullptr;
IVellObjectRecycler* VeObjectRecycler = nullptr;
IVellCallbackMan* VeCallbackMan = nullptr;

namespace {

// 8 per processor less 8, at least 4 and at most 24.
uint32_t DefaultWorkerCount() {
  const int64_t processors = std::max<int64_t>(std::thread::hardware_concurrency(), 1);
  return static_cast<uint32_t>(std::clamp<int64_t>(8 * processors - 8, 4, 24));
}

}  // namespace

void VellInitializeResourceLoading() {
  if (VeResMan) return;
  if (auto* callbackMan = VellNew<RootRefLockWR<VellCallbackMan>>()) {
    callbackMan->SetThreadCount(DefaultWorkerCount());
    callbackMan->SetName("VeCallbackMan");
    callbackMan->Start();
    VeCallbackMan = callbackMan;
  }
  if (auto* motherLode = VellNew<RootRefLockWR<MotherLode>>()) {
    motherLode->Start();
    VeMotherLode = motherLode;
  }
  VeObjectRecycler = VellNew<RootRefLockWR<VellObjectRecycler>>();
  VellResMan& resMan = VellResManSingleton();
  resMan.Initialize();
  VeResMan = &resMan;
}
