// The object metadata service: a side table of string pairs per object, forgotten when the
// object dies (the service watches each object through a weak reference, never a lock).
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "IVellObjectMetadata.h"
#include "VellClass.h"

class VellObjectMetadata : public IVellObjectMetadata, public IWeakRef {
  VELL_CLASS(VellObjectMetadata, IVellObjectMetadata)

 public:
  VellObjectMetadata();
  virtual ~VellObjectMetadata();

  const DataTable* GetDataTable(IWeakObject* obj) override;
  void Set(IWeakObject* obj, const char* key, const char* value) override;
  const char* Get(IWeakObject* obj, const char* key, const char* defaultValue) override;
  VellErrorResult Delete(IWeakObject* obj, const char* key) override;
  VellErrorResult DeleteObject(IWeakObject* obj) override;

  // A dying object's last word: its table goes.
  void Clear(IWeakObject* dying) override;

  // For the Python methods: on failure value is left null.
  VellErrorResult Index(IWeakObject* obj, const char* key, const char*& value);
  VellErrorResult GetKeys(IWeakObject* obj, std::vector<std::string>& keys);
  VellErrorResult GetItems(IWeakObject* obj, std::map<std::string, std::string>& items);

 private:
  using TableMap = std::unordered_map<IWeakObject*, DataTable, std::hash<IWeakObject*>,
                                      std::equal_to<IWeakObject*>,
                                      NamedStdAllocator<std::pair<IWeakObject* const, DataTable>>>;
  TableMap m_metadata;
};
