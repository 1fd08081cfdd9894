// Interfaces known to the object model by identifier only: the readers and writers of other
// modules, the placement observers, and the generic containers (each an interface and a class
// of one name). Callers query for them or compare against them; their operations are the
// implementing module's own.
#pragma once

#include "IRoot.h"
#include "VellIdentifiers.h"

class IReader : public IRoot {
 public:
  VELL_INTERFACE_ID(IReader)

 protected:
  ~IReader() = default;
};

class IWriter : public IRoot {
 public:
  VELL_INTERFACE_ID(IWriter)

 protected:
  ~IWriter() = default;
};

class IFilerProperties : public IRoot {
 public:
  VELL_INTERFACE_ID(IFilerProperties)

 protected:
  ~IFilerProperties() = default;
};

class IVellPlacementObserver : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellPlacementObserver)

 protected:
  ~IVellPlacementObserver() = default;
};

class IVellMultiPlacementObserver : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellMultiPlacementObserver)

 protected:
  ~IVellMultiPlacementObserver() = default;
};

// The generic containers: `GenericList::IID()` names the interface, `GenericList::Clsid()`
// the class ("vell", "GenericList"); likewise for GenericDict.
class GenericList : public IRoot {
 public:
  VELL_INTERFACE_ID(GenericList)
  static const Ve::Clsid& Clsid() {
    static const Ve::Clsid s_clsid("vell", "GenericList");
    return s_clsid;
  }

 protected:
  ~GenericList() = default;
};

class GenericDict : public IRoot {
 public:
  VELL_INTERFACE_ID(GenericDict)
  static const Ve::Clsid& Clsid() {
    static const Ve::Clsid s_clsid("vell", "GenericDict");
    return s_clsid;
  }

 protected:
  ~GenericDict() = default;
};
