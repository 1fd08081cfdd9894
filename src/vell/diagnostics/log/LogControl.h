// `LogControl`: the four process-wide marks that keep a log level to privileged listeners.
// Instances hold no state of their own.
#pragma once

#include "VellClass.h"

class LogControl : public IRoot {
  VELL_CLASS(LogControl, IRoot)
};
