// The OS object's published pointers and its wake event: what subsystems below the frame pump
// reach without depending on the OS object's class.
#include "IVellOS.h"
#include "IVellPyOS.h"
#include "PlatformWait.h"

IVellOS* VeOS = nullptr;
IVellPyOS* PyOS = nullptr;

PlatformEvent& VellPumpWakeEvent() {
  static PlatformEvent s_event;
  return s_event;
}

void VellWakePump() {
  VellPumpWakeEvent().Signal();
}
