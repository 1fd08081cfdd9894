// What a reader needs of the tasklet runtime while it creates: which tasklet runs, whether it
// may block, and a yield to the next frame. Replaceable, so creation spread over frames can be
// tested without the frame loop.
#pragma once

#include <cstdint>

#include "ZorExport.h"

class IVellReaderTasklets {
 public:
  // The running tasklet's identity (the main tasklet's included).
  virtual int64_t Current() = 0;
  virtual bool CanBlock() = 0;
  // Asks the pump to wake at once, then suspends the tasklet until the next frame; false when
  // the tasklet is being killed.
  virtual bool WakeAndYield() = 0;

 protected:
  ~IVellReaderTasklets() = default;
};

// The OS object's services (or, before it runs, a main tasklet that never blocks).
ZOR_API IVellReaderTasklets& VellReaderTasklets();
// Null restores the OS object's services; returns the previous replacement.
ZOR_API IVellReaderTasklets* VellSetReaderTasklets(IVellReaderTasklets* tasklets);
