// The tasklet timer's accounting contexts around marshal work.
#pragma once

#include "ITaskletTimer.h"

using MarshalTimerContext = VellTimerContext;
