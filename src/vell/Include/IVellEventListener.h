// A text event from another native module.
#pragma once

#include "IRoot.h"

class IVellEventListener : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellEventListener)

  virtual void HandleEvent(const wchar_t* text) = 0;

 protected:
  ~IVellEventListener() = default;
};
