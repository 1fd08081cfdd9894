// A small zoo of classes that exercises the class declaration facility: several interfaces at
// non-zero offsets, three levels of classes with a parent part at a non-zero offset, a derived
// class shadowing a member, an automatic singleton and a parent-locked embedded object.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "VellClass.h"
#include "VellClasses.h"
#include "VellSharedString.h"
#include "VellSmartPtr.h"
#include "VellWeakRef.h"

class IZooAnimal : public IRoot {
 public:
  VELL_INTERFACE_ID(IZooAnimal)
  virtual int32_t Legs() = 0;
};

class IZooFeeder : public IRoot {
 public:
  VELL_INTERFACE_ID(IZooFeeder)
  virtual int32_t Feed(int32_t portions) = 0;
};

class IZooNoise : public IRoot {
 public:
  VELL_INTERFACE_ID(IZooNoise)
  virtual const char* Noise() = 0;
};

class IZooKeeper : public IRoot {
 public:
  VELL_INTERFACE_ID(IZooKeeper)
  virtual int32_t Keys() = 0;
};

// Offered by nobody.
class IZooUnicorn : public IRoot {
 public:
  VELL_INTERFACE_ID(IZooUnicorn)
};

// Level 1: two interfaces, the second at a non-zero offset.
class VellZooAnimal : public IZooAnimal, public IZooFeeder {
  VELL_CLASS(VellZooAnimal, IZooAnimal)

 public:
  VellZooAnimal() { ++s_constructed; }
  ~VellZooAnimal() { ++s_destructed; }

  int32_t Legs() override { return legs; }
  int32_t Feed(int32_t portions) override { return eaten += portions; }
  static PyObject* PyFeed(PyObject* self, PyObject* args);
  static PyObject* PyName(PyObject* self, PyObject* args);

  int32_t legs = 4;
  int32_t eaten = 0;
  float weight = 1.5f;
  std::string name = "animal";
  int32_t secret = 7;    // hidden from the name index
  double scratch = 0.0;  // not persisted

  static inline int32_t s_constructed = 0;
  static inline int32_t s_destructed = 0;
};

// Level 2: a further interface; shadows "name" with a member of its own.
class VellZooCat : public VellZooAnimal, public IZooNoise {
  VELL_CLASS(VellZooCat, VellZooAnimal)

 public:
  const char* Noise() override { return "meow"; }
  static PyObject* PyPurr(PyObject* self, PyObject* args);

  VellSharedStringT<char> catName{"tom"};
  float whiskers[4] = {1, 2, 3, 4};
  double history[3] = {};
};

// Level 3: its primary part is an interface, so the parent's part lies at a non-zero offset.
class VellZooLion : public IZooKeeper, public VellZooCat {
  VELL_CLASS(VellZooLion, IZooKeeper)

 public:
  int32_t Keys() override { return 3; }

  int64_t roars = 0;
  VellSmartPtr<IZooAnimal> prey;
  VellWeakRef<IZooAnimal> friendRef;
};

// Has no persisted members of its own: iteration starts with its parent's.
class VellZooKitten : public VellZooCat {
  VELL_CLASS(VellZooKitten, VellZooCat)
};

// Embedded in a pen, counted through it.
class VellZooBowl : public IZooFeeder {
  VELL_CLASS(VellZooBowl, IZooFeeder)

 public:
  int32_t Feed(int32_t portions) override { return food -= portions; }
  int32_t food = 10;
};

class VellZooPen : public IZooAnimal {
  VELL_CLASS(VellZooPen, IZooAnimal)

 public:
  VellZooPen() : bowl(GetRawRoot()) {}
  int32_t Legs() override { return 0; }

  RootParentLockWR<VellZooBowl> bowl;
};

// An automatic singleton: not counted, no object header.
class VellZooOffice : public IZooKeeper {
  VELL_CLASS(VellZooOffice, IZooKeeper)

 public:
  int32_t Keys() override { return 100; }
  int32_t visitors = 0;
};

using VellZooAnimalObject = RootRefLockWR<VellZooAnimal>;
using VellZooCatObject = RootRefLockWR<VellZooCat>;
using VellZooLionObject = RootRefLockWR<VellZooLion>;
using VellZooKittenObject = RootRefLock<VellZooKitten>;
using VellZooPenObject = RootRefLockWR<VellZooPen>;

RootNoLock<VellZooOffice>& VellZooTheOffice();

// Registers the zoo with the registry once; a zero-ended list.
const Ve::ClassRegistration* VellZooRegistrations();
void VellZooRegister();
