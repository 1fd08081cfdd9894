// The keyed object cache. It holds nothing yet: Start and Stop mark whether it runs.
#pragma once

#include <atomic>

#include "IVellResMan.h"
#include "VellClass.h"

class MotherLode : public IMotherLode {
  VELL_CLASS(MotherLode, IMotherLode)

 public:
  virtual ~MotherLode() = default;

  void Start() override;
  void Stop() override;
  bool IsStarted() const { return m_started.load(); }

 private:
  std::atomic<bool> m_started{false};
};
