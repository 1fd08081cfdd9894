// The readers' tasklet services over the OS object.
#include "serialisation/ReaderTasklets.h"

#include "IVellOS.h"
#include "IVellPyOS.h"
#include "PyStacklessHost.h"

namespace {

// Answers the readers' tasklet questions through PyOS and VeOS, unless VellSetReaderTasklets has
// put a replacement in front. While PyOS is null, Current gives 0 and the other two give false.
class OsTasklets final : public IVellReaderTasklets {
 public:
  int64_t Current() override { return PyOS ? PyStackless_GetCurrentId() : 0; }
  bool CanBlock() override { return PyOS && PyOS->CanBlock(); }
  bool WakeAndYield() override {
    // Scheduled before the yield, since nothing after Yield runs until the tasklet resumes.
    if (VeOS) VeOS->ScheduleWakeup(0);
    return PyOS && PyOS->Yield();
  }
};

OsTasklets s_osTasklets;
IVellReaderTasklets* s_replacement = nullptr;

}  // namespace

IVellReaderTasklets& VellReaderTasklets() {
  return s_replacement ? *s_replacement : s_osTasklets;
}

IVellReaderTasklets* VellSetReaderTasklets(IVellReaderTasklets* tasklets) {
  IVellReaderTasklets* previous = s_replacement;
  s_replacement = tasklets;
  return previous;
}
