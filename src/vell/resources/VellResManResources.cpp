// Resources by path: the shared resource of a path from the cache, or a new one made by the
// factory of its extension or by the dynamic constructor of its name, registered in the cache.
// Main thread only.
#include <Python.h>

#include <cwctype>
#include <map>

#include "IVellClasses.h"
#include "PlatformFile.h"
#include "VellAsyncRes.h"
#include "VellResPath.h"
#include "VellScratchWString.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "ZorStatisticsEntry.h"
#include "diagnostics/TaskletZones.h"
#include "resources/VellResMan.h"

namespace {

// Turns a resource path into an interface pointer, from the cache when it is held there and by
// construction otherwise. The narrow, wide and script entry points meet in GetResourceByKey, whose
// helper settles the key, asks VeMotherLode, and on a miss goes either to a dynamic constructor or
// to an extension factory. A new object is shown to the listener first and entered under the key
// afterwards, so later requests find it. The factory table is process-wide, while the constructor
// table belongs to the manager, which deletes what is registered in it.
ZorLogChannel_t s_resManChannel("vell", "ResMan");

using Type = ZorStatisticsType_t;
// Counted in GetResourceHelper, so requests from each entry point are included but empty paths are
// not. A call that neither of the next two counters takes was made anew or failed.
ZorStaticStatisticsEntry s_getResourceCalls("Vell/resMan/GetResourceCalls", false, Type::counterLow,
                                            "Number of calls to GetResource");
ZorStaticStatisticsEntry s_getResourceCacheHit("Vell/resMan/GetResourceCacheHit", false,
                                               Type::counterLow,
                                               "Number of cache hits in GetResource");
ZorStaticStatisticsEntry s_getResourceShared(
    "Vell/resMan/GetResourceShared", false, Type::counterLow,
    "Number of times GetResource results in a shared resource");

// Factories by lower-cased extension; made on first use, so static initialisers of any file may
// register before or after this one.
using FactoryMap = std::map<std::wstring, VellResourceFactory>;
FactoryMap& Factories() {
  static FactoryMap* s_types = new FactoryMap;  // never destroyed: registrations are static
  return *s_types;
}

// A-Z become a-z, nothing else changes.
std::wstring LowerAscii(std::wstring text) {
  // Independent of the locale, unlike LowerWide, so an extension registered during static
  // initialisation still matches after the locale changes.
  for (wchar_t& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

// The form in which constructor names are stored; null counts as the empty name.
// MakeDynamicResource compares the name in its key without folding it, so the key has to carry it
// in lower case.
std::wstring LowerWide(const wchar_t* text) {
  std::wstring lower(text ? text : L"");
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return lower;
}

std::string Narrow(const std::wstring& text) {
  return PlatformWideToNative(text);
}

// The extension of the caller's path: after the last '.' before the first '?'; the whole text
// before the '?' when there is no '.'.
std::wstring ExtensionOf(const std::wstring& path) {
  // Without a '?' find gives npos and the minimum is the length. For "res:/ui/icon.png?v=1.2"
  // query is 16, the search back from 15 stops at the dot at 12, and the result is "png"; the dot
  // in "1.2" is not considered.
  const size_t query = std::min(path.find(L'?'), path.size());
  // At query 0 the subtraction would wrap round and search the whole text, so the search is held
  // to the first character.
  const size_t dot = path.rfind(L'.', query == 0 ? 0 : query - 1);
  // A dot in a folder name counts too: "res:/v1.2/readme" gives "2/readme". A path ending in a dot
  // gives an empty extension, which the caller refuses.
  if (dot == std::wstring::npos || dot >= query) return path.substr(0, query);
  return path.substr(dot + 1, query - dot - 1);
}

// A script's callable as a dynamic resource constructor.
class VellPythonDynamicResourceConstructor : public IVellDynamicResourceConstructor {
 public:
  explicit VellPythonDynamicResourceConstructor(VellScriptCallback callback)
      : m_callback(std::move(callback)) {}

  // Returns a reference the caller owns, or null. Python errors end here: they are cleared and
  // logged, so none stays pending for whatever Python code runs next.
  IVellResource* Construct(const wchar_t* argument) override {
    if (!m_callback) return nullptr;
    PyObject* text = PyUnicode_FromWideChar(argument ? argument : L"", -1);
    PyObject* result = text ? PyObject_CallOneArg(m_callback.Get(), text) : nullptr;
    Py_XDECREF(text);
    IVellResource* resource = nullptr;
    IRoot* root = result && result != Py_None ? VellUnwrapObjectFromPython(result) : nullptr;
    // Taken when the argument string or the call failed, and when the result is an object without
    // IVellResource. None passes through to its own message below.
    if (!result ||
        (result != Py_None &&
         !(root && root->QueryInterface(IVellResource::IID(), reinterpret_cast<void**>(&resource),
                                        VELLQI_SILENT)))) {
      PyErr_Clear();
      Py_XDECREF(result);
      ZOR::LogFuncChannel(s_resManChannel, ZOR::LOGTYPE_ERR, 0,
                          "Error while calling script dynamic resource constructor");
      return nullptr;
    }
    if (result == Py_None) {
      Py_DECREF(result);
      ZOR::LogFuncChannel(
          s_resManChannel, ZOR::LOGTYPE_ERR, 0,
          "Python dynamic resource constructor returned incorrect value (IVellResource is "
          "expected)");
      return nullptr;
    }
    // Released only after QueryInterface has run, because root is the object behind this result.
    Py_DECREF(result);
    return resource;
  }

 private:
  VellScriptCallback m_callback;
};

}  // namespace

// A later registration for the same extension replaces the earlier one. The extension is given
// without its dot, as ExtensionOf returns it.
void VellResManRegisterFileExtension(const wchar_t* extension, VellResourceFactory factory) {
  Factories()[LowerAscii(extension ? extension : L"")] = factory;
}

bool VellResMan::GetResource(const std::string& path, const std::string& ex, const Ve::IID& iid,
                             void** out, IVellResourceListener* listener) {
  tmTaskletZone zone(2, "VellResMan::GetResource");
  return GetResourceW(PlatformNativeToWide(path), PlatformNativeToWide(ex), iid, out, listener);
}

bool VellResMan::GetResourceW(const std::wstring& path, const std::wstring& ex, const Ve::IID& iid,
                              void** out, IVellResourceListener* listener) {
  return GetResourceByKey(path, ex, nullptr, iid, out, listener);
}

// A given key must already be the normal form of path with ex appended, since it is used
// unchecked; null has the helper build it. `out` is null after every failure.
bool VellResMan::GetResourceByKey(const std::wstring& path, const std::wstring& ex,
                                  const std::wstring* key, const Ve::IID& iid, void** out,
                                  IVellResourceListener* listener) {
  tmTaskletZone zone(2, "VellResMan::GetResourceW");
  *out = nullptr;
  // Adopt takes over the reference the helper returns. It is dropped on return, so a resource that
  // lacks the requested interface is not leaked.
  const auto resource =
      VellSmartPtr<IVellResource>::Adopt(GetResourceHelper(path, ex, key, listener));
  if (!resource) return false;
  const bool found = resource->QueryInterface(iid, out, VELLQI_SILENT);
  if (!found) *out = nullptr;
  return found;
}

IVellResource* VellResMan::GetResourceHelper(const std::wstring& path, const std::wstring& ex,
                                             const std::wstring* normalKey,
                                             IVellResourceListener* listener) {
  tmTaskletZone zone(2, "VellResMan::GetResourceHelper");
  if (path.empty()) return nullptr;
  s_getResourceCalls.Inc();
  VellScratchWString scratch;  // a hit allocates nothing
  // `ex` is appended after normalisation and so stays as given. It keeps variants apart: one path
  // asked for with and without `ex` has two keys and two resources.
  if (!normalKey) {
    NormalizeResPath(path.c_str(), scratch.Text());
    scratch.Text() += ex;
  }
  const std::wstring& key = normalKey ? *normalKey : scratch.Text();
  if (VeMotherLode) {
    IVellResource* cached = nullptr;
    // Result 0 ends the request with null and nothing is made. Result 2 is a cache hit; any other
    // value is a shared hit if the pointer was filled, and otherwise leaves the switch so that the
    // resource is made.
    switch (VeMotherLode->Lookup(key, IVellResource::IID(), reinterpret_cast<void**>(&cached),
                                 VELLQI_SILENT)) {
      case 0:
        return nullptr;
      case 2:
        s_getResourceCacheHit.Inc();
        if (listener) listener->OnResourceFound(cached);
        return cached;
      default:
        if (cached) {
          s_getResourceShared.Inc();
          if (listener) listener->OnResourceFound(cached);
          return cached;
        }
    }
  }
  std::wstring protocol;
  GetResProtocol(key.c_str(), protocol);
  if (protocol == L"dynamic") return MakeDynamicResource(key, listener);
  return MakeResourceByExtension(path, ex, key, listener);
}

// The key includes `ex`, which therefore ends up at the end of the argument, or of the name when
// there is no argument.
IVellResource* VellResMan::MakeDynamicResource(const std::wstring& key,
                                               IVellResourceListener* listener) {
  // After "dynamic:/" (or "dynamic:\"): name, then the argument after the next '/'.
  const std::wstring rest = key.size() > 9 ? key.substr(9) : std::wstring();
  // Only the first slash splits: "dynamic:/name/a/b" gives the name "name" and the argument "a/b".
  // Without a slash, npos makes substr take everything as the name.
  const size_t slash = rest.find(L'/');
  const std::wstring name = rest.substr(0, slash);
  const std::wstring argument =
      slash == std::wstring::npos ? std::wstring() : rest.substr(slash + 1);
  const auto found = m_dynamicConstructors.find(name);
  if (found == m_dynamicConstructors.end()) {
    ZOR::LogFuncChannel(s_resManChannel, ZOR::LOGTYPE_ERR, 0,
                        "No dynamic constructor found for resource name, %s", Narrow(key).c_str());
    return nullptr;
  }
  IVellResource* resource = found->second->Construct(argument.c_str());
  if (!resource) return nullptr;
  if (listener) listener->OnResourceCreated(resource);
  // Not cacheable: it leaves the registry as soon as nobody holds it.
  if (VeMotherLode) VeMotherLode->Insert(key, resource, true, nullptr, 0);
  return resource;
}

IVellResource* VellResMan::MakeResourceByExtension(const std::wstring& path, const std::wstring& ex,
                                                   const std::wstring& key,
                                                   IVellResourceListener* listener) {
  std::wstring extension = ExtensionOf(path);
  // Checked before `ex` is added, as otherwise `ex` alone could pass for an extension.
  if (extension.empty()) {
    ZOR::LogFuncChannel(s_resManChannel, ZOR::LOGTYPE_ERR, 0,
                        "VellResMan::GetResourceW: Must have an extension to map to a factory "
                        "(%s, %s)",
                        Narrow(path).c_str(), Narrow(ex).c_str());
    return nullptr;
  }
  // `ex` selects a different factory: "x.vellasync" with "ex" looks up "vellasyncex".
  extension = LowerAscii(extension + ex);
  const auto factory = Factories().find(extension);
  if (factory == Factories().end()) {
    ZOR::LogFuncChannel(s_resManChannel, ZOR::LOGTYPE_ERR, 0,
                        "VellResMan::GetResourceW: No factory found for extension (%s, %s)",
                        Narrow(path).c_str(), Narrow(ex).c_str());
    return nullptr;
  }
  // The factory gets the caller's spelling of the path; the normalised key serves only the cache.
  IVellResource* resource = factory->second(path.c_str());
  if (!resource) {
    ZOR::LogFuncChannel(s_resManChannel, ZOR::LOGTYPE_ERR, 0,
                        "VellResMan::GetResourceW: The factory made no resource (%s, %s)",
                        Narrow(path).c_str(), Narrow(ex).c_str());
    return nullptr;
  }
  // Told before Initialize, so a listener can attach itself before the resource starts on its
  // path.
  if (listener) listener->OnResourceCreated(resource);
  resource->Initialize(path, ex);
  // The closing 1, against 0 for dynamic resources, lets the cache keep it after its last holder
  // lets go.
  if (VeMotherLode) VeMotherLode->Insert(key, resource, true, nullptr, 1);
  return resource;
}

// Takes ownership of the constructor. It is deleted when its name is registered again with another
// one, when it is unregistered, or when the table is destroyed.
void VellResMan::RegisterDynamicResourceConstructor(const wchar_t* name,
                                                    IVellDynamicResourceConstructor* constructor) {
  IVellDynamicResourceConstructor*& entry = m_dynamicConstructors[LowerWide(name)];
  // Registering the same object again must change nothing: going on would delete the constructor
  // the table still points to.
  if (entry == constructor) return;
  // The new pointer is stored before the old object is deleted, so the table does not hold a dead
  // pointer while the destructor runs.
  delete std::exchange(entry, constructor);
}

void VellResMan::UnregisterDynamicResourceConstructor(const wchar_t* name) {
  const auto found = m_dynamicConstructors.find(LowerWide(name));
  if (found == m_dynamicConstructors.end()) return;
  // Saved first because erase invalidates the iterator. Deleting comes last, since dropping a
  // script's callable can run script code, which then no longer finds the name.
  IVellDynamicResourceConstructor* constructor = found->second;
  m_dynamicConstructors.erase(found);
  delete constructor;
}

void VellResMan::DestroyDynamicResourceConstructors() {
  // After the interpreter has gone (the process is ending) a script's constructor cannot give
  // its callable back: the constructors are left to the process's end.
  if (!Py_IsInitialized()) {
    m_dynamicConstructors.clear();
    return;
  }
  for (auto& [name, constructor] : m_dynamicConstructors) delete constructor;
  m_dynamicConstructors.clear();
}

// The path is a VellPath: one holding NUL would name another file and is refused before
// anything is looked up.
VellOrFailure<VellSmartPtr<IRoot>> VellResMan::PyGetResource(const VellResPathKey& path,
                                                             std::wstring ex) {
  VellOrFailure<VellSmartPtr<IRoot>> result;
  VellSmartPtr<IVellResource> resource;
  // The path's ready-made key lacks any suffix, so it serves only when `ex` is empty; otherwise
  // the helper builds the key.
  const std::wstring* key = ex.empty() ? &path.spelling->key : nullptr;
  if (!GetResourceByKey(path.spelling->path, ex, key, IVellResource::IID(), resource.AsOut(),
                        nullptr) ||
      !resource) {
    result.failure = "GetResource call failed";
    return result;
  }
  result.value = VellSmartPtr<IRoot>(resource->GetRoot());
  return result;
}

void VellResMan::PyRegisterResourceConstructor(std::wstring name, VellScriptCallback function) {
  // The wrapper keeps the callable alive and passes to the manager, so nothing is deleted here.
  RegisterDynamicResourceConstructor(name.c_str(),
                                     new VellPythonDynamicResourceConstructor(std::move(function)));
}

void VellResMan::PyUnregisterResourceConstructor(std::wstring name) {
  UnregisterDynamicResourceConstructor(name.c_str());
}
