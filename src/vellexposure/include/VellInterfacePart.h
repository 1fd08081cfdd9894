// An object's part for an interface, read from its class's interface tables: the walk of the
// generic QueryInterface without the lock it takes, for callers that already hold the object
// (a wrapper's call, a graph walk) and for tests of what a class declares.
#pragma once

#include "IRoot.h"
#include "VellReflection.h"

// Null when no class of the object's chain lists the interface.
inline IRoot* VellInterfacePart(IRoot* root, const Ve::IID& iid) {
  uint32_t partBase = 0;
  for (const Ve::ClassInfo* c = root->ClassType(); c; partBase += c->parentOffset, c = c->parent)
    for (const Ve::InterfaceEntry* e = c->interfaces; e && e->iid; ++e)
      if (*e->iid == iid)
        return reinterpret_cast<IRoot*>(reinterpret_cast<char*>(root) + partBase + e->offset);
  return nullptr;
}
