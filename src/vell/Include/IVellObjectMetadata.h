// The object metadata service: string pairs attached to engine objects from outside, kept for
// as long as the object lives (`VeObjectMetadata`, `vell.objectMetadata`).
#pragma once

#include <string>
#include <unordered_map>

#include "IRoot.h"
#include "NamedStdAllocator.h"
#include "VellErrorResult.h"
#include "ZorExport.h"

class IVellObjectMetadata : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellObjectMetadata)

  // One object's pairs; never empty while it is in the service.
  struct DataTable {
    using Mapping =
        std::unordered_map<std::string, std::string, std::hash<std::string>,
                           std::equal_to<std::string>,
                           NamedStdAllocator<std::pair<const std::string, std::string>>>;
    Mapping mapping{NamedStdAllocator<std::pair<const std::string, std::string>>(
        "VellObjectMetadata::DataTable::mapping")};
  };

  // Null when the object has no metadata; valid until the object's metadata changes.
  virtual const DataTable* GetDataTable(IWeakObject* obj) = 0;
  // A null object does nothing.
  virtual void Set(IWeakObject* obj, const char* key, const char* value) = 0;
  // The stored value (valid until the key changes), or defaultValue.
  virtual const char* Get(IWeakObject* obj, const char* key, const char* defaultValue) = 0;
  virtual VellErrorResult Delete(IWeakObject* obj, const char* key) = 0;
  virtual VellErrorResult DeleteObject(IWeakObject* obj) = 0;

 protected:
  ~IVellObjectMetadata() = default;
};

// Set by the resource-loading start-up; null before it.
extern ZOR_API IVellObjectMetadata* VeObjectMetadata;
