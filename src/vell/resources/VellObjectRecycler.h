// The object recycler. It keeps no instances yet, so its housekeeping has nothing to do.
#pragma once

#include "IVellResMan.h"
#include "VellClass.h"

class VellObjectRecycler : public IVellObjectRecycler {
  VELL_CLASS(VellObjectRecycler, IVellObjectRecycler)

 public:
  virtual ~VellObjectRecycler() = default;

  void Update(int64_t simTime) override;
};
