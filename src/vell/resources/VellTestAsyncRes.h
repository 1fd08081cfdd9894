// A resource for tests of the asynchronous life cycle: the first two characters of its path
// decide whether opening, loading and preparing succeed and how long they take.
//   first: 'f' the open fails, 'n' the load fails, 's' loads in 10 ms, 'l' in 100 ms
//   second: 'f' the prepare fails, 's' prepares in 1 ms, 'l' in 10 ms
// A path shorter than 8 characters never opens. "vellasync" makes one, "vellasyncex" one with
// `ex` set.
#pragma once

#include "VellAsyncRes.h"

class VellTestAsyncRes : public VellAsyncRes, public ICacheable {
  VELL_CLASS(VellTestAsyncRes, VellAsyncRes)

 public:
  static constexpr uint32_t kMemoryUsage = 1024;

  bool IsMemoryUsageKnown() override { return !IsLoading(); }
  uint32_t GetMemoryUsage() override { return kMemoryUsage; }
  int32_t GetMemoryUsageAsInt() { return static_cast<int32_t>(GetMemoryUsage()); }

  bool ex = false;

 protected:
  LoadingResult DoLoad() override;
  bool DoPrepare() override;
  bool DoOpenStream() override;

 private:
  wchar_t PathCharacter(size_t index) const;
};
