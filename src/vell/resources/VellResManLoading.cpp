// Object files by path: a load reads and parses a file once into a cached object builder and
// builds a fresh graph from it on every call; a save writes a graph in the format the path's
// extension names. Main thread, inside tasklets.
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>

#include "IVellOS.h"
#include "IVellPaths.h"
#include "IVellPyOS.h"
#include "PlatformAtomicFile.h"
#include "PlatformFile.h"
#include "PyStacklessHost.h"
#include "VellResPath.h"
#include "ZorLog.h"
#include "ZorStatisticsEntry.h"
#include "NamedStdAllocator.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"
#include "resources/VellResMan.h"
#include "serialisation/BlackReader.h"
#include "serialisation/BlackWriter.h"
#include "serialisation/YamlReader.h"
#include "serialisation/YamlWriter.h"
#include "streams/MemStream.h"
#include "streams/VellStreamErrors.h"

namespace {

using Type = ZorStatisticsType_t;

ZorLogChannel_t s_channel("vell", "ResMan");

ZorStaticStatisticsEntry s_loadObjectCalls("Vell/resMan/LoadObjectCalls", false, Type::counterLow,
                                           "Number of calls to LoadObject");
ZorStaticStatisticsEntry s_loadObjectCacheHit("Vell/resMan/LoadObjectCacheHit", false,
                                              Type::counterLow,
                                              "Number of cache hits in LoadObject");
ZorStaticStatisticsEntry s_loadObjectShared(
    "Vell/resMan/LoadObjectShared", false, Type::counterLow,
    "Number of times LoadObject results in a shared builder");
ZorStaticStatisticsEntry s_loadObjectTime("Vell/resMan/LoadObject", false, Type::time,
                                          "Accumulated time in LoadObject");

constexpr const char* kNotAnObject = "The first argument is not an object";

std::string Narrow(const std::wstring& text) {
  return PlatformWideToNative(text);
}

// Every failed load leaves one line at level 3 on the resource manager's channel.
[[gnu::format(printf, 1, 2)]] void LogLoadError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ZOR::LogFuncChannel_v(s_channel, ZOR::LOGTYPE_ERR, 0, format, args);
  va_end(args);
}

// The loads in progress of each tasklet, by the tasklet's identity: a load that builds an
// object which loads again nests, and a file that loads itself must end somewhere.
struct NestingRecord {
  std::wstring name;
  int32_t limit = 0;
  int32_t count = 0;
};
using NestingMap = std::map<const void*, NestingRecord, std::less<>,
                            NamedStdAllocator<std::pair<const void* const, NestingRecord>>>;

NestingMap& LimiterPerTasklet() {
  static NestingMap* s_limiterPerTasklet =
      new NestingMap(NamedStdAllocator<NestingMap::value_type>("VellResMan/s_limiterPerTasklet"));
  return *s_limiterPerTasklet;
}

const void* CurrentTasklet() {
  if (!Py_IsInitialized()) return nullptr;  // no interpreter, no tasklets: one caller
  PyObject* current = PyStackless_GetCurrent();
  Py_XDECREF(current);  // only the identity is kept; the tasklet outlives its own loads
  return current;
}

// Counts one load of the current tasklet for as long as it lives; the entry goes with the
// tasklet's last load, whichever way that load ends.
class NestedLoad {
 public:
  static constexpr int32_t kLimit = 25;

  explicit NestedLoad(const std::wstring& key) : m_tasklet(CurrentTasklet()) {
    auto [entry, added] = LimiterPerTasklet().try_emplace(m_tasklet);
    if (added) entry->second = {L"VellOS::LoadObjectW", kLimit, 0};
    if (++entry->second.count >= entry->second.limit) {
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0,
                          "%s: maximum recursion limit reached for '%s'",
                          Narrow(entry->second.name).c_str(), Narrow(key).c_str());
      Leave();
      m_admitted = false;
    }
  }
  ~NestedLoad() {
    if (m_admitted) Leave();
  }
  NestedLoad(const NestedLoad&) = delete;
  NestedLoad& operator=(const NestedLoad&) = delete;

  bool Admitted() const { return m_admitted; }

 private:
  void Leave() {
    NestingMap& limiter = LimiterPerTasklet();
    auto entry = limiter.find(m_tasklet);
    if (entry != limiter.end() && --entry->second.count <= 0) limiter.erase(entry);
  }

  const void* m_tasklet;
  bool m_admitted = true;
};

// An instance made through the registry, held through its class's primary interface (the
// classes reach IRoot along several bases); the class part, or null.
template <class T, class Primary>
T* CreateHeld(VellSmartPtr<Primary>& holder) {
  if (!VellCreateInstance(T::Clsid(), T::IID(), holder.AsOut())) return nullptr;
  return static_cast<T*>(holder.get());
}

// Reads the stream into a reader in its cached state; the contents choose the reader, never
// the extension. Null when neither accepts them (logged).
VellSmartPtr<IVellObjectBuilder> ParseBuilder(const std::wstring& path, IVellStream* stream) {
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Reading %s", Narrow(path).c_str());
  VellSmartPtr<IVellObjectBuilder> builder;
  BlackReader* black = CreateHeld<BlackReader>(builder);
  if (!black) return {};
  black->SetFileName(path.c_str());
  const bool isBlack = black->IsBlackStream(stream);
  stream->Seek(0, 0);
  IRootReader* reader = black;
  if (!isBlack) {
    builder.Release();
    YamlReader* yaml = CreateHeld<YamlReader>(builder);
    if (!yaml) return {};
    yaml->SetFileName(path.c_str());
    reader = yaml;
  }
  if (!reader->ReadForCachingFromStream(stream)) {
    LogLoadError("Error reading %s: %s", Narrow(path).c_str(), reader->GetLastError().c_str());
    return {};
  }
  return builder;
}

// The graph is written whole into memory first and the file replaced in one step, so a failed
// write leaves the old file as it was.
template <class Writer>
bool WriteWhole(IRoot* object, const wchar_t* path) {
  RootNoLock<Writer> writer;
  writer.fileName = path;
  RootNoLock<MemStream> contents;
  if (!writer.WriteObject(object, &contents).empty() || !VePaths) return false;
  const std::wstring physical = VePaths->ResolvePathForWriting(path);
  if (physical.empty()) return false;
  const PlatformAtomicWriteResult result = PlatformWriteFileAtomically(
      PlatformWideToNative(physical), contents.Data(), static_cast<size_t>(contents.GetSize()));
  return result.error == 0 && !result.shortWrite;
}

}  // namespace

IRoot* VellResMan::LoadObjectW(const wchar_t* path, bool skipInitialize) {
  tmTaskletZone zone(2, "Vell/resMan/LoadObject");
  ZorStatisticsStopwatch stopwatch(s_loadObjectTime);
  s_loadObjectCalls.Inc();
  std::wstring key;
  NormalizeResPath(path, key);  // a path of another kind is used as given
  if (key.empty()) {
    LogLoadError("LoadObject called with an empty path");
    return nullptr;
  }
  NestedLoad nesting(key);
  if (!nesting.Admitted()) return nullptr;

  VellSmartPtr<IVellObjectBuilder> builder;
  if (loadObjectCacheEnabled) {
    IVellObjectBuilder* found = nullptr;
    const int32_t result =
        loadObjectCache.Lookup(key, IVellObjectBuilder::IID(), reinterpret_cast<void**>(&found), 0);
    if (result == 0) {
      LogLoadError("%s: Lookup in loadObjectCache failed", "VellResMan::LoadObjectW");
      return nullptr;
    }
    builder = VellSmartPtr<IVellObjectBuilder>::Adopt(found);
    if (builder) (result == 2 ? s_loadObjectCacheHit : s_loadObjectShared).Inc();
  }
  if (!builder) {
    VellSmartPtr<IVellStream> stream;
    const std::string error = ReadFileForLoad(key, stream);
    if (!error.empty()) {
      LogLoadError("%s", error.c_str());
      return nullptr;
    }
    builder = ParseBuilder(key, stream.get());
    if (!builder) return nullptr;
    if (loadObjectCacheEnabled) loadObjectCache.Insert(key, builder.get(), true, nullptr, 1);
  }

  // A cached builder builds with this call's choices, not those of the load that parsed it.
  if (VellSmartPtr<IRootReader> reader{builder}) {
    reader->SetDoInitialize(!skipInitialize);
    reader->SetTimeSlice(loadObjectTimeSlice);
  }
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Creating object from %s",
                      Narrow(key).c_str());
  IRoot* object = builder->CreateObjectWithYield(0, nullptr);
  if (!object) LogLoadError("%s", builder->GetLastError().c_str());
  return object;
}

// A file present on no local file system is fetched by one load at a time: later tasklets wait
// frame by frame until the first one's read has ended, then read it themselves (by then from
// the remote cache). Holders are counted, so a load that does not wait (the main tasklet)
// never clears another tasklet's mark.
std::string VellResMan::ReadFileForLoad(const std::wstring& key,
                                        VellSmartPtr<IVellStream>& stream) {
  if (!VePaths) return kVellCouldntOpenFile;
  if (VePaths->FileExistsLocally(key.c_str())) return VePaths->GetFileContents(key, &stream);
  if (PyOS && PyOS->CanBlock()) {
    while (m_pathsBeingRead.count(key) != 0) {
      if (!PyOS->Yield()) return "The load was interrupted while waiting for another read";
    }
  }
  ++m_pathsBeingRead[key];
  std::string error = VePaths->GetFileContents(key, &stream);
  if (--m_pathsBeingRead[key] == 0) m_pathsBeingRead.erase(key);
  return error;
}

IRoot* VellResMan::LoadObject(const char* path, bool skipInitialize) {
  return LoadObjectW(path ? PlatformNativeToWide(path).c_str() : nullptr, skipInitialize);
}

bool VellResMan::SaveObjectW(IRoot* object, const wchar_t* path) {
  if (!path) {
    if (VeOS)
      VeOS->LogError(kVellErrorPlain, nullptr, "%s: missing filename", "VellResMan::SaveObjectW");
    return false;
  }
  const wchar_t* dot = std::wcsrchr(path, L'.');
  if (!dot) {
    if (VeOS)
      VeOS->LogError(kVellErrorPlain, nullptr, "%s: invalid filename, missing extension (\"%s\")",
                     "VellResMan::SaveObjectW", PlatformWideToNative(path).c_str());
    return false;
  }
  return std::wcscmp(dot, L".black") == 0 ? WriteWhole<BlackWriter>(object, path)
                                          : WriteWhole<YamlWriter>(object, path);
}

bool VellResMan::SaveObject(IRoot* object, const char* path) {
  return SaveObjectW(object, path ? PlatformNativeToWide(path).c_str() : nullptr);
}

// ---- Python surface -------------------------------------------------------------------------

// None for no object, unless the load ended because the tasklet was interrupted: then its
// exception goes on.
PyObject* VellResMan::PyLoadObjectImpl(const std::wstring& path, bool skipInitialize) {
  VellSmartPtr<IRoot> object =
      VellSmartPtr<IRoot>::Adopt(LoadObjectW(path.c_str(), skipInitialize));
  if (object) return VellWrapObjectForPython(object.get());
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* VellResMan::PyLoadObject(VellPath path) {
  return PyLoadObjectImpl(path.text, false);
}

PyObject* VellResMan::PyLoadObjectWithoutInitialize(VellPath path) {
  return PyLoadObjectImpl(path.text, true);
}

PyObject* VellResMan::PySaveObject(PyObject* self, PyObject* args) {
  VellResMan* resMan = VellSelf<VellResMan>(self);
  std::wstring path;
  if (!resMan || !VellCheckArgumentCount(args, 2, 0) ||
      !VellExtractPathArgument(PyTuple_GET_ITEM(args, 1), path, 1))
    return nullptr;
  IRoot* object = VellUnwrapObjectFromPython(PyTuple_GET_ITEM(args, 0));
  if (!object) {
    PyErr_SetString(PyExc_TypeError, kNotAnObject);
    return nullptr;
  }
  return PyThunkLeave(PyBool_FromLong(resMan->SaveObjectW(object, path.c_str())));
}

PyObject* VellResMan::PySaveObjectToYamlString(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCount(args, 1, 0)) return nullptr;
  IRoot* object = VellUnwrapObjectFromPython(PyTuple_GET_ITEM(args, 0));
  if (!object) {
    PyErr_SetString(PyExc_TypeError, kNotAnObject);
    return nullptr;
  }
  RootNoLock<YamlWriter> writer;
  std::string text;
  writer.WriteObjectToString(object, text);  // as a saved file: a failed write gives its part
  return PyThunkLeave(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* VellResMan::PyLoadObjectFromYamlString(PyObject*, PyObject* args) {
  tmTaskletZone zone(2, "VellResMan::PyLoadObjectFromYamlString");
  if (!VellCheckArgumentCount(args, 1, 0)) return nullptr;
  PyObject* yaml = PyTuple_GET_ITEM(args, 0);
  if (!PyBytes_Check(yaml)) {
    PyErr_SetString(PyExc_TypeError, "LoadObjectFromYamlString expected a non-unicode string.");
    return nullptr;
  }
  VellSmartPtr<IVellMemStream> held;
  MemStream* stream = CreateHeld<MemStream>(held);
  if (!stream) Py_RETURN_NONE;
  const char* bytes = PyBytes_AS_STRING(yaml);
  const size_t length = std::strlen(bytes);  // the text ends at its first NUL
  if (length > static_cast<size_t>(INT32_MAX) ||
      stream->Write(bytes, static_cast<int32_t>(length)) != static_cast<int32_t>(length))
    Py_RETURN_NONE;
  stream->Seek(0, 0);
  RootNoLock<YamlReader> reader;
  VellSmartPtr<IRoot> object = VellSmartPtr<IRoot>::Adopt(reader.ReadFromStream(stream));
  if (!object) Py_RETURN_NONE;
  return PyThunkLeave(VellWrapObjectForPython(object.get()));
}
