// The object proxy: holds a builder and a marker, makes its object on first use, and can drop
// it again when the level-of-detail handler asks.
#pragma once

#include <Python.h>

#include <cstdint>

#include "IRootReader.h"
#include "IVellObjectProxy.h"
#include "VellClass.h"

class VellObjectProxy : public IVellObjectProxy {
  VELL_CLASS(VellObjectProxy, IVellObjectProxy)

 public:
  virtual ~VellObjectProxy();

  void SetBuilder(IVellObjectBuilder* builder, int32_t marker) override;
  IRoot* GetObjectA() override;
  bool IsResident() override { return object != nullptr; }
  void Freeze() override;
  void Unload() override;
  bool UpdateUnloadWhenUnreferenced(int64_t time, int64_t timeout) override;
  void SetObject(IRoot* newObject) override;
  void SetObjectFromBuilder(IRoot* newObject) override;
  void SetTemporary(bool value) override { temporary = value; }
  bool IsTemporary() override { return temporary; }
  void NotifySelected() override;
  // GetObjectA, but an exception raised by the builder stays set for a script caller.
  IRoot* ObtainObject();

  IVellObjectBuilder* builder = nullptr;
  int32_t objectMarker = 0;
  IRoot* object = nullptr;
  int64_t lastReferencedTime = 0;
  bool temporary = false;
  bool reloadWhenReferenced = false;

 private:
  // Tells the builder that the object it may have made is let go.
  void NotifyBuilderOfDestroy();
  void ReplaceObject(IRoot* newObject);
  void DropBuilder();
  void ReportBuilderException();
};
