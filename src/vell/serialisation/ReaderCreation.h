// One creation at a time per object builder, across the tasklets of the main thread: the
// refusals, the wait for another tasklet's creation, the yields of a creation spread over frames
// and the texts a failed creation leaves. The readers that build graphs from input they hold
// share it, so their answers to the same situation are the same.
#pragma once

#include <cstdint>
#include <string>

#include "IRootReader.h"
#include "VellSmartPtr.h"
#include "VellTime.h"

// Thrown out of a creation when its yield reports that the tasklet is being killed.
struct ReaderTaskletKilled {};

class ReaderCreation {
 public:
  // Whether a creation asked with yielding allowed may yield on the current tasklet.
  static bool MayYield(bool yieldAllowed);

  bool Running() const { return m_running; }

  // Called before a creation starts while another runs. Refused (false, logged unless a
  // requester asks) when the running creation is this tasklet's own (it calls back into the
  // reader) or when this one may not wait; otherwise waits frame by frame until the running one
  // ends, false when the wait is killed. fileName names the input in the logged texts.
  bool WaitForOther(bool mayYield, IRoot* requester, const std::string& fileName);

  // Marks the creation running on the current tasklet for its lifetime, and keeps the reader
  // alive meanwhile: whoever asked may let go of it while the creation runs.
  class Scope {
   public:
    Scope(ReaderCreation& creation, bool mayYield, IRoot* reader);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // The reader's ReadIRootClass; a failure leaves null and its text in lastError.
    IRoot* ReadRoot(IRootReaderBase& reader, std::string& lastError);

   private:
    ReaderCreation& m_creation;
    VellSmartPtr<IRoot> m_keepAlive;
  };

  // In a creation that may yield, once more than timeSlice seconds went by since it started or
  // last yielded: yields to the next frame, throwing ReaderTaskletKilled when that fails.
  void YieldWhenSliceUsedUp(float timeSlice) {
    if (m_mayYield && m_sliceTimer.GetSeconds() > timeSlice) YieldNow();
  }

 private:
  void YieldNow();

  bool m_running = false;
  bool m_mayYield = false;
  int64_t m_tasklet = 0;  // read only while running
  VeTimer m_sliceTimer;
};
