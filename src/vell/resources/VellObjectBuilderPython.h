// A proxy's builder whose answers are Python callables: scripts decide how the proxied object is
// made, and hear when the proxy lets it go or becomes the active level of detail.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "IRootReader.h"
#include "VellClass.h"

class VellObjectBuilderPython : public IVellObjectBuilder {
  VELL_CLASS(VellObjectBuilderPython, IVellObjectBuilder)

 public:
  virtual ~VellObjectBuilderPython();

  // The create method runs on the calling tasklet and may block it. A raised exception stays
  // set for the caller, with null returned.
  IRoot* CreateObjectWithYield(int32_t marker, IRoot* requester) override;
  IRoot* CreateObject(int32_t marker, IRoot* requester) override {
    return CreateObjectWithYield(marker, requester);
  }
  // A handler that raises is reported and cleared: the proxy's operation goes on.
  void NotifyDestroy(int32_t marker, IRoot* requester) override;
  void NotifySelected(int32_t marker, IRoot* requester) override;
  std::string GetLastError() override { return {}; }

  enum Handler { Create, Destroy, Selected, HandlerCount };
  PyObject* handlers[HandlerCount] = {};

 private:
  // A new reference to the handler's result; null with the exception set, or with nothing
  // set when no handler is there.
  PyObject* CallHandler(Handler handler, int32_t marker, IRoot* requester);
  void CallNotifyHandler(Handler handler, int32_t marker, IRoot* requester);
};
