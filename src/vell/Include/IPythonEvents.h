// Where the Python streams' text goes: the events sink. Ports 0 stdout, 1 stderr, 2 loginfo,
// 3 logwarn, 4 logerr, 5 logfatal.
#pragma once

#include <cstdint>

#include "IRoot.h"

class IPythonEvents : public IRoot {
 public:
  VELL_INTERFACE_ID(IPythonEvents)

  virtual void Write(int32_t port, const char* text) = 0;

 protected:
  ~IPythonEvents() = default;
};
