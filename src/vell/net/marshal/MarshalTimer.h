// The tasklet timer's accounting contexts around marshal work. The OS object's tasklet timer
// is not there yet; its calls go here once it is, and nothing else changes.
#pragma once

class MarshalTimerContext {
 public:
  explicit MarshalTimerContext(const char* /*name*/) {}
  MarshalTimerContext(const MarshalTimerContext&) = delete;
  MarshalTimerContext& operator=(const MarshalTimerContext&) = delete;
};
