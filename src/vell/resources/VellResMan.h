// The resource manager: the static singleton behind VeResMan. For now it knows its main
// thread; the loading operations build on it.
#pragma once

#include <atomic>

#include "IVellResMan.h"
#include "VellClass.h"

class VellResMan : public IVellResMan {
  VELL_CLASS(VellResMan, IVellResMan)

 public:
  virtual ~VellResMan() = default;

  // Records the calling thread as the main thread.
  bool Initialize();
  bool IsMainThread() override;

 private:
  std::atomic<uint32_t> m_mainThread{0};
};

// The static singleton (published as VeResMan by the resource-loading start-up).
VellResMan& VellResManSingleton();
