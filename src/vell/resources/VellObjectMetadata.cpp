// The object metadata service and its Python methods (`vell.objectMetadata`).
#include "resources/VellObjectMetadata.h"

#include "PyObjectPtr.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"
#include "python/VellPyExtract.h"
#include "python/VellPythonObject.h"

// Maps each object to a table of texts and offers that map to Python. A map entry and a weak
// reference on the object go together: Set makes both on the first key, and DeleteObject or the
// destructor undoes both. When an object dies, Clear leads to DeleteObject, so the map keeps no
// pointer to it. Each Python function parses its arguments into a Call, runs one service method,
// and turns the outcome into a new Python value or an exception.
IVellObjectMetadata* VeObjectMetadata = nullptr;

namespace {

constexpr const char* kObjectNotFound = "object not found in the database";
constexpr const char* kKeyNotFound = "key not found in the database";

// Both misses carry the same error kind, so Python sees one exception type and only the message
// tells a missing object from a missing key.
VellErrorResult NotFound(const char* message) {
  return {VELL_ERROR_KEY, message};
}

}  // namespace

VellObjectMetadata::VellObjectMetadata()
    : m_metadata(NamedStdAllocator<std::pair<IWeakObject* const, DataTable>>(
          "VellObjectMetadata::m_metadata")) {}

VellObjectMetadata::~VellObjectMetadata() {
  // Objects still in the map are alive, because a dying one leaves it through Clear. Without this
  // loop they would later call Clear on a destroyed service.
  for (auto& entry : m_metadata) entry.first->RemoveWeakRef(this);
}

// The pointer leads into the map's own node. It survives the adding of other objects, but not the
// removal of this one, which also happens when Delete takes its last key. A lookup never creates a
// table.
const IVellObjectMetadata::DataTable* VellObjectMetadata::GetDataTable(IWeakObject* obj) {
  const auto it = m_metadata.find(obj);
  return it == m_metadata.end() ? nullptr : &it->second;
}

void VellObjectMetadata::Set(IWeakObject* obj, const char* key, const char* value) {
  // Python's None arrives as null and is ignored, so null is never a key of the map and a lookup
  // with it ends in not found.
  if (!obj) return;
  auto [it, inserted] = m_metadata.try_emplace(obj);
  // Only the first key of an object registers the service, to match the single RemoveWeakRef in
  // DeleteObject. Setting "a" and then "b" on a new object adds one weak reference, not two.
  if (inserted) obj->AddWeakRef(this);
  // An existing value is overwritten, which can invalidate a pointer Get returned for it earlier.
  // Key and value must not be null, as strings are made from them.
  it->second.mapping[key] = value;
}

// Returns either the stored text itself or the caller's own default pointer, with no copy made.
// The stored text is good only until its key is set again or removed.
const char* VellObjectMetadata::Get(IWeakObject* obj, const char* key, const char* defaultValue) {
  const char* value = nullptr;
  return Index(obj, key, value).Failed() ? defaultValue : value;
}

VellErrorResult VellObjectMetadata::Index(IWeakObject* obj, const char* key, const char*& value) {
  value = nullptr;
  const auto it = m_metadata.find(obj);
  if (it == m_metadata.end()) return NotFound(kObjectNotFound);
  // A find rather than an index operator, so asking for an unknown key does not add an empty
  // value.
  const auto found = it->second.mapping.find(key);
  if (found == it->second.mapping.end()) return NotFound(kKeyNotFound);
  value = found->second.c_str();
  return {};
}

VellErrorResult VellObjectMetadata::Delete(IWeakObject* obj, const char* key) {
  const auto it = m_metadata.find(obj);
  if (it == m_metadata.end()) return NotFound(kObjectNotFound);
  if (it->second.mapping.erase(key) == 0) return NotFound(kKeyNotFound);
  // No object stays in the map with an empty table. If "a" is the only key, deleting it removes
  // the object too, and deleting "a" again reports the object as not found, not the key.
  if (it->second.mapping.empty()) return DeleteObject(obj);
  return {};
}

VellErrorResult VellObjectMetadata::DeleteObject(IWeakObject* obj) {
  const auto it = m_metadata.find(obj);
  // An unknown pointer, null included, returns here before obj is used for anything but the
  // lookup.
  if (it == m_metadata.end()) return NotFound(kObjectNotFound);
  // A dying object has taken the service off its list already: the removal then finds nothing.
  obj->RemoveWeakRef(this);
  m_metadata.erase(it);
  return {};
}

// A miss is ignored, as there is no caller to tell. Removing the entry also means that a new
// object made at the same address starts without the old one's texts.
void VellObjectMetadata::Clear(IWeakObject* dying) {
  (void)DeleteObject(dying);
}

VellErrorResult VellObjectMetadata::GetKeys(IWeakObject* obj, std::vector<std::string>& keys) {
  // Emptied before the lookup, so after a failure the caller does not read keys from an earlier
  // call.
  keys.clear();
  const DataTable* table = GetDataTable(obj);
  if (!table) return NotFound(kObjectNotFound);
  for (const auto& pair : table->mapping) keys.push_back(pair.first);
  return {};
}

// Copies the pairs into an ordered map, so the result stays usable after the table changes and
// PyGetItems fills its dict in key order.
VellErrorResult VellObjectMetadata::GetItems(IWeakObject* obj,
                                             std::map<std::string, std::string>& items) {
  items.clear();
  const DataTable* table = GetDataTable(obj);
  if (!table) return NotFound(kObjectNotFound);
  for (const auto& pair : table->mapping) items.insert(pair);
  return {};
}

// ---- Python methods ----------------------------------------------------------------------

namespace {

// The object argument: None, or an engine object that takes weak references. The wrapper
// holds the object for the call, so the interface is kept without a lock.
bool ExtractWeakObject(PyObject* value, IWeakObject*& out) {
  out = nullptr;
  if (value == Py_None) return true;
  IRoot* object = VellUnwrapObjectFromPython(value);
  void* weak = nullptr;
  if (!object || !object->QueryInterface(IWeakObject::IID(), &weak, VELLQI_SILENT))
    return VellRaiseArgumentError(0, "IWeakObject");
  out = static_cast<IWeakObject*>(weak);
  out->Unlock();
  return true;
}

// One call's service, object and texts (keys, values, defaults), checked and converted.
struct Call {
  VellObjectMetadata* service = nullptr;
  IWeakObject* obj = nullptr;
  std::string texts[2];

  // Expects the object first and then textCount texts, at most the two that texts can hold. With
  // textCount 2, tuple items 1 and 2 go to texts[0] and texts[1]. On false the callers return null
  // at once, leaving the exception to the step that failed.
  bool Parse(PyObject* self, PyObject* args, int32_t textCount) {
    service = VellSelf<VellObjectMetadata>(self);
    // The count is checked first because PyTuple_GET_ITEM does no bounds check of its own.
    if (!service || !VellCheckArgumentCount(args, textCount + 1, 0) ||
        !ExtractWeakObject(PyTuple_GET_ITEM(args, 0), obj))
      return false;
    for (int32_t i = 0; i < textCount; ++i) {
      if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, i + 1), texts[i], i + 1)) return false;
    }
    return true;
  }
};

// Bytes that are not valid UTF-8 become lone surrogates instead of raising: a stray byte 0xFF
// reads as U+DCFF. Stored text of any encoding can thus be returned to a script.
PyObject* Text(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

// None on success; the result's exception otherwise.
PyObject* NoneOrRaise(const VellErrorResult& result) {
  if (result.Failed()) {
    PyErr_SetString(VellGetExceptionForErrorCode(result.kind), result.message.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* PySet(PyObject* self, PyObject* args) {
  Call call;
  if (!call.Parse(self, args, 2)) return nullptr;
  call.service->Set(call.obj, call.texts[0].c_str(), call.texts[1].c_str());
  Py_RETURN_NONE;
}

PyObject* PyGet(PyObject* self, PyObject* args) {
  Call call;
  if (!call.Parse(self, args, 2)) return nullptr;
  // The result may point into call.texts[1], the default, so it has to be turned into a Python
  // string while call still exists.
  return Text(call.service->Get(call.obj, call.texts[0].c_str(), call.texts[1].c_str()));
}

PyObject* PyDelete(PyObject* self, PyObject* args) {
  Call call;
  if (!call.Parse(self, args, 1)) return nullptr;
  return NoneOrRaise(call.service->Delete(call.obj, call.texts[0].c_str()));
}

PyObject* PyDeleteObject(PyObject* self, PyObject* args) {
  Call call;
  if (!call.Parse(self, args, 0)) return nullptr;
  return NoneOrRaise(call.service->DeleteObject(call.obj));
}

PyObject* PyIndex(PyObject* self, PyObject* args) {
  Call call;
  if (!call.Parse(self, args, 1)) return nullptr;
  const char* value = nullptr;
  const VellErrorResult result = call.service->Index(call.obj, call.texts[0].c_str(), value);
  // On failure value is null, and Text would build a string from it, so the error must leave
  // first.
  if (result.Failed()) return NoneOrRaise(result);
  return Text(value);
}

PyObject* PyGetKeys(PyObject* self, PyObject* args) {
  Call call;
  if (!call.Parse(self, args, 0)) return nullptr;
  std::vector<std::string> keys;
  const VellErrorResult result = call.service->GetKeys(call.obj, keys);
  if (result.Failed()) return NoneOrRaise(result);
  // The holder adopts the new reference, so the early returns below release the half-filled list.
  PyObjectPtr list(PyList_New(0), PyObjectPtr::Adopt);
  if (!list) return nullptr;
  for (const std::string& key : keys) {
    PyObjectPtr item(Text(key), PyObjectPtr::Adopt);
    // PyList_Append takes a reference of its own, and item gives up its own at the end of each
    // turn.
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.Detach();
}

PyObject* PyGetItems(PyObject* self, PyObject* args) {
  Call call;
  if (!call.Parse(self, args, 0)) return nullptr;
  std::map<std::string, std::string> items;
  const VellErrorResult result = call.service->GetItems(call.obj, items);
  if (result.Failed()) return NoneOrRaise(result);
  PyObjectPtr dict(PyDict_New(), PyObjectPtr::Adopt);
  if (!dict) return nullptr;
  for (const auto& [key, value] : items) {
    PyObjectPtr k(Text(key), PyObjectPtr::Adopt);
    PyObjectPtr v(Text(value), PyObjectPtr::Adopt);
    // PyDict_SetItem also takes its own references, so k and v are released by their holders
    // either way.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) return nullptr;
  }
  return dict.Detach();
}

// These two must stay above the signatures that read them through c_str(): objects at namespace
// scope in one file are initialized in the order they are written.
const std::string kListOfText = std::string("list[") + "basestring" + "]";
const std::string kDictOfText = std::string("dict[") + "basestring" + ", " + "basestring" + "]";

constexpr const char* kObjectText = "IWeakObject| None";
constexpr const char* kText = "basestring";

// The signatures live at namespace scope because the class definition below passes their
// addresses. The return type comes first, then the parameters.
const Ve::FunctionSignature kSetSignature =
    Ve::FunctionSignature::Of("None", {kObjectText, kText, kText});
const Ve::FunctionSignature kGetSignature =
    Ve::FunctionSignature::Of("str", {kObjectText, kText, kText});
const Ve::FunctionSignature kDeleteSignature =
    Ve::FunctionSignature::Of("None", {kObjectText, kText});
const Ve::FunctionSignature kDeleteObjectSignature =
    Ve::FunctionSignature::Of("None", {kObjectText});
const Ve::FunctionSignature kIndexSignature =
    Ve::FunctionSignature::Of(kText, {kObjectText, kText});
const Ve::FunctionSignature kGetKeysSignature =
    Ve::FunctionSignature::Of(kListOfText.c_str(), {kObjectText});
const Ve::FunctionSignature kGetItemsSignature =
    Ve::FunctionSignature::Of(kDictOfText.c_str(), {kObjectText});

}  // namespace

// A signature has to list one parameter more than the textCount its function gives to Parse: Set
// parses 2 texts and lists 3 parameters.
VELL_DEFINE_CLASS(VellObjectMetadata, "vell", "VellObjectMetadata", "") {
  c.Interface<IVellObjectMetadata>();
  c.Method("Set", &PySet,
           "Assigns a new value to a metadata key for an object\n:param obj: owner object\n"
           ":param key: metadata key\n:param value: metadata value\n",
           &kSetSignature);
  // Get and Index do the same lookup. Get answers a miss with the default, Index with an
  // exception.
  c.Method("Get", &PyGet,
           "Returns a matadata for a given object and key\n:param obj: owner object\n"
           ":param key: metadata key\n"
           ":param default: default value to return if an object or a key is not found\n",
           &kGetSignature);
  c.Method("Delete", &PyDelete,
           "Deletes a specified metadata key for a given object\n:param obj: owner object\n"
           ":param key: metadata key\n:raises KeyError: if the object or key is not found",
           &kDeleteSignature);
  c.Method("DeleteObject", &PyDeleteObject,
           "Deletes all metadata for specified object\n:param obj: owner object\n"
           ":raises KeyError: if the object is not found",
           &kDeleteObjectSignature);
  c.Method("Index", &PyIndex,
           "Returns a matadata for a given object and key\n:param obj: owner object\n"
           ":param key: metadata key\n:raises KeyError: if the object or key is not found",
           &kIndexSignature);
  c.Method("GetKeys", &PyGetKeys,
           "Returns all metadata keys for a given object\n:param obj: owner object\n"
           ":raises KeyError: if the object is not found",
           &kGetKeysSignature);
  c.Method("GetItems", &PyGetItems,
           "Returns all metadata as key->value dict for a given object\n"
           ":param obj: owner object\n:raises KeyError: if the object is not found",
           &kGetItemsSignature);
}

namespace {

using VellObjectMetadataObject = RootRefLockWR<VellObjectMetadata>;
VellRegisterClass s_metadataClass(VELL_CLASS_REGISTRATION(VellObjectMetadataObject, 0));

}  // namespace
