// The path front end and its Python surface, `vell.paths`.
#include "streams/VellPaths.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "IResFile.h"
#include "IVellResMan.h"
#include "VellResPath.h"
#include "ZORMemory.h"
#include "python/VellModuleRegistry.h"
#include "streams/RemoteFileCache.h"
#include "streams/VellFileStream.h"
#include "streams/VellResFileSystemLocal.h"
#include "streams/VellStreamErrors.h"
#include "streams/VellSearchPathBindings.h"

// Answers resource path questions from an ordered list of file systems, through one object shared
// by C++ and Python. Lookups walk a snapshot of the list and stop at the first file system that
// answers, while directory listings merge them all. Registering or unregistering builds a new list
// under m_changeMutex and stores it whole. When the last holder of an old list lets go, its
// references are set aside, and ReleaseRetired drops them. Search path settings concern the local
// file system alone. VellInitializePaths has to run before VePaths is used.
IVellPaths* VePaths = nullptr;

namespace {

PyObject* PyOpen(PyObject* self, PyObject* args);

constexpr const char* kRegisterDoc =
    " the local file system. Currently available values\nare 'Remote' (case sensitive)\n:param "
    "systemName: file system name";
// Named objects rather than temporaries: the class definition below is handed their c_str()
// pointers.
const std::string kRegisterBeforeDoc =
    std::string("Registers a file system that is searched before") + kRegisterDoc;
const std::string kRegisterAfterDoc =
    std::string("Registers a file system that is searched after") + kRegisterDoc;

}  // namespace

VELL_DEFINE_CLASS(VellPaths, "vell", "VellPaths", "VellPaths handles search paths") {
  c.Interface<IVellPaths>();
  VellDescribeSearchPathMethods(c, kVellPathsSearchPathDocs);
  // Bound without VellTypedMethod: it extracts its own arguments, so that it can tell an omitted
  // mode from a given one.
  c.Method("open", &PyOpen,
           "Opens the given file. Raises a RuntimeError if it fails to open.\n:param filename: "
           "res path to the file\n:param openMode: open mode string");
  c.Method("GetFileContentsWithYield", &VellTypedMethod<&VellPaths::PyGetFileContentsWithYield>,
           "Returns a stream for reading a file\n:param path: res path to the file");
  c.Method("FileExistsLocally", &VellTypedMethod<&VellPaths::PyFileExistsLocally>,
           "Returns True if the given path exists as a file, cached locally in the case of "
           "remote files.\n:param filename: res path");
  c.Method("RegisterFileSystemBeforeLocal",
           &VellTypedMethod<&VellPaths::PyRegisterFileSystemBeforeLocal>,
           kRegisterBeforeDoc.c_str());
  c.Method("RegisterFileSystemAfterLocal",
           &VellTypedMethod<&VellPaths::PyRegisterFileSystemAfterLocal>, kRegisterAfterDoc.c_str());
  c.Method("UnregisterFileSystem", &VellTypedMethod<&VellPaths::PyUnregisterFileSystem>,
           "Unregisters a previously registered file system. Currently available values are "
           "'Remote' (case sensitive).\n:param name: file system name\n:raises IndexError: if "
           "file system is not registered");
  c.Method("IsFileSystemRegistered", &VellTypedMethod<&VellPaths::PyIsFileSystemRegistered>,
           "Check if the file system is registered\n:param name: file system name");
}

namespace {

// Script names are the rest of a class name: "Remote" stands for "VellResFileSystemRemote".
// Creating, finding and removing a file system all build the name this way, so the case has to
// match.
constexpr const char* kFileSystemClassPrefix = "VellResFileSystem";

// Creating "VellPaths" by class id answers with the singleton itself.
bool PathsFactory(const Ve::IID& iid, void** out) {
  *out = nullptr;
  // Until VellInitializePaths has set the singleton, the request fails and *out stays null.
  return VePaths && VePaths->QueryInterface(iid, out, 0);
}
VellRegisterClass s_registration(Ve::ClassRegistration{VellPaths::ClassType_(), &PathsFactory, 1});

// Returns null so that a binding can raise and return in one statement.
PyObject* RaiseRuntimeError(const std::string& error) {
  PyErr_SetString(PyExc_RuntimeError, error.c_str());
  return nullptr;
}

// The stream's wrapper, after which the reference handed to us is dropped.
PyObject* WrapStream(IVellStream* stream) {
  // No stream and no error becomes None.
  if (!stream) Py_RETURN_NONE;
  // Wrapped before the Unlock, which may drop the last reference. The Unlock also runs when
  // wrapping gives null, so the reference is not kept on that path either.
  PyObject* wrapper = VellWrapObjectForPython(stream->GetRoot());
  stream->Unlock();
  return wrapper;
}

template <class I>
I* CreateByClassId(const Ve::Clsid& clsid) {
  void* out = nullptr;
  return VellCreateInstance(clsid, I::IID(), &out) ? static_cast<I*>(out) : nullptr;
}

bool HasPrefix(const wchar_t* path, std::wstring_view prefix) {
  // substr clamps to the path's length, so a path shorter than the prefix compares unequal instead
  // of being read past its end.
  return std::wstring_view(path).substr(0, prefix.size()) == prefix;
}

PyObject* PyOpen(PyObject* self, PyObject* args) {
  auto* paths = VellSelf<VellPaths>(self);
  std::wstring path;
  if (!paths || !VellCheckArgumentCount(args, 2, 1) ||
      !VellExtractPathArgument(PyTuple_GET_ITEM(args, 0), path, 0))
    return nullptr;
  std::string mode;
  const bool hasMode = PyTuple_GET_SIZE(args) > 1;
  if (hasMode && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 1), mode, 1)) return nullptr;
  IVellStream* stream = nullptr;
  const std::string error = paths->OpenWithMode(path, hasMode ? &mode : nullptr, &stream);
  // Success is an empty error text, not a non-null stream.
  if (!error.empty()) return RaiseRuntimeError(error);
  return WrapStream(stream);
}

}  // namespace

// Starts with an empty list, not a null one, so a lookup made before Initialize walks zero items.
VellPaths::VellPaths() : m_fileSystems(MakeList({})) {}

VellPaths::~VellPaths() {
  // Storing null drops this object's hold on the list, whose deleter calls Retire and moves the
  // references to m_retired for the next line to release. The deleter uses this, so no snapshot
  // may outlive the object.
  m_fileSystems.Store(nullptr);  // the list first
  ReleaseRetired();
  if (m_local) m_local->Unlock();
}

// Takes over one reference for each item. The list is shared, and its last holder, whichever
// thread that is, runs Retire instead of a plain delete.
VellPaths::FileSystems VellPaths::MakeList(std::vector<IVellResFileSystem*> items) {
  return FileSystems(new FileSystemList{std::move(items)},
                     [this](const FileSystemList* list) { Retire(list); });
}

// Callers hold m_changeMutex: the snapshot is gone after the first statement, and only the stored
// list then keeps the items alive until they are locked. Each gets a reference of its own, since
// the old list gives up its references separately.
std::vector<IVellResFileSystem*> VellPaths::CopyItems() {
  std::vector<IVellResFileSystem*> items = Snapshot()->items;
  for (IVellResFileSystem* fileSystem : items) fileSystem->Lock();
  return items;
}

// May run on a thread that was merely finishing a lookup, so it only records the references; no
// file system is unlocked, and so none is destroyed, from here.
void VellPaths::Retire(const FileSystemList* list) {
  {
    std::lock_guard lock(m_retiredMutex);
    m_retired.insert(m_retired.end(), list->items.begin(), list->items.end());
  }
  delete list;
}

void VellPaths::ReleaseRetired() {
  std::vector<IVellResFileSystem*> retired;
  {
    std::lock_guard lock(m_retiredMutex);
    // Swapped out under the mutex and unlocked after it: an Unlock may destroy a file system, and
    // that should not run while Retire on another thread waits for the same mutex.
    retired.swap(m_retired);
  }
  for (IVellResFileSystem* fileSystem : retired) fileSystem->Unlock();
}

bool VellPaths::Initialize() {
  m_local = CreateByClassId<VellResFileSystemLocal>(VellResFileSystemLocal::Clsid());
  // Before the class list is registered the class id finds nothing; the object is the same.
  if (!m_local) m_local = VellNew<RootRefLockWR<VellResFileSystemLocal>>();
  if (!m_local) return true;
  m_local->InitializeWorkingDirectory();
  m_local->InitializeStdAppPaths();
  // A second reference, for the list. The one from creation belongs to m_local and is dropped
  // separately in the destructor.
  m_local->Lock();
  // Stored last, so that no lookup meets the local file system before its paths are set up.
  m_fileSystems.Store(MakeList({m_local}));
  return true;
}

void VellPaths::InitializeStdAppPaths() {
  m_local->InitializeStdAppPaths();
}

void VellPaths::SetSearchPath(const char* key, const wchar_t* value) {
  m_local->SetSearchPath(key, value);
}

const wchar_t* VellPaths::GetSearchPath(const char* key) {
  return m_local->GetSearchPath(key);
}

void VellPaths::ClearSearchPaths() {
  m_local->ClearSearchPaths();
}

// List order decides between file systems that both know the path. When none resolves it, the
// answer is the local place for writing, so a result does not prove that the file exists.
std::wstring VellPaths::ResolvePath(const std::wstring& path) {
  // The snapshot keeps the list and its file systems alive for the whole walk, even if another
  // thread unregisters one meanwhile.
  const FileSystems list = Snapshot();
  std::wstring physical;
  for (IVellResFileSystem* fileSystem : list->items) {
    if (fileSystem->ResolvePath(path, physical)) return physical;
  }
  // A refusal was reported by the file system that met it.
  return m_local->ResolvePathForWriting(path, false);
}

std::wstring VellPaths::ResolvePathForWriting(const std::wstring& path) {
  return m_local->ResolvePathForWriting(path);
}

std::wstring VellPaths::ResolvePathToRoot(const std::string& root, const std::wstring& path) {
  return m_local->ResolvePathToRoot(root, path);
}

void VellPaths::GetSearchPathList(const char* key, std::vector<std::wstring>& list) {
  m_local->GetSearchPathList(key, list);
}

// Visits every file system instead of stopping at the first; the set leaves one entry for a name
// found in several.
void VellPaths::ListDir(const wchar_t* path, std::set<std::wstring>& names) {
  const FileSystems list = Snapshot();
  for (IVellResFileSystem* fileSystem : list->items) fileSystem->ListDir(path, names);
}

bool VellPaths::IsDir(const std::wstring& path) {
  const FileSystems list = Snapshot();
  for (IVellResFileSystem* fileSystem : list->items) {
    if (fileSystem->IsDir(path)) return true;
  }
  return false;
}

bool VellPaths::FileExists(const std::wstring& path) {
  const FileSystems list = Snapshot();
  for (IVellResFileSystem* fileSystem : list->items) {
    if (fileSystem->FileExists(path)) return true;
  }
  return false;
}

void VellPaths::LogSearchPaths() {
  m_local->LogSearchPaths();
}

// Until the remote file cache is published every path is unknown to it.
bool VellPaths::FileExistsLocally(const wchar_t* path) {
  if (!path) return false;
  // A path the remote cache knows is judged by the cache alone: if it is not cached the answer is
  // false, and the local file system is not asked.
  if (VeRemoteFileCache && VeRemoteFileCache->FileExists(path))
    return VeRemoteFileCache->IsCached(path);
  return m_local->FileExists(path);
}

// Also judged by the cache alone, without a look at the local file system. False while no cache is
// published.
bool VellPaths::IsRemoteOnly(const wchar_t* path) {
  return path && VeRemoteFileCache && VeRemoteFileCache->FileExists(path) &&
         !VeRemoteFileCache->IsCached(path);
}

bool VellPaths::Open(const wchar_t* path, IVellStream** out) {
  if (!out || !path) return false;
  std::wstring candidate(path);
  if (HasPrefix(path, L"res:") || HasPrefix(path, L"respreview:")) {
    std::wstring localized;
    // The localized path is taken only if some file system has it; otherwise the path as given is
    // opened. Paths with other prefixes skip this step.
    if (MakeLocalizedResPath(candidate, localized) && FileExists(localized)) candidate = localized;
  }
  const FileSystems list = Snapshot();
  for (IVellResFileSystem* fileSystem : list->items) {
    // A file system that fails to open the path does not end the search; the next one is tried.
    if (fileSystem->Open(candidate.c_str(), out)) return true;
  }
  return false;
}

// Reads the file through a reader run as a background call and hands its stream, with the
// reference, to the caller. *out is meaningful only when the returned text is empty.
std::string VellPaths::GetFileContents(const std::wstring& path, IVellStream** out) {
  void* memory = ZORMallocWithTracking(sizeof(VellMemStreamReader), "GetFileContents/reader",
                                       "VellPaths", __LINE__);
  if (!memory) {
    if (out) *out = nullptr;
    return kVellCouldntCreateMemStream;
  }
  auto* reader = new (memory) VellMemStreamReader(path);
  std::string error;
  if (!VellResManBackgroundCall(reader, 0)) {
    error = kVellTaskletKilled;
  } else {
    error = reader->Error();
    // The stream has to be taken here, before the reader that holds it is destroyed.
    if (out) *out = error.empty() ? reader->TakeStream() : nullptr;
  }
  // Built by placement new in tracked memory, so it is destroyed by hand and then given back to
  // the same allocator.
  reader->~VellMemStreamReader();
  ZORFreeWithTracking(reader);
  return error;
}

std::string VellPaths::RegisterFileSystemBeforeLocal(const std::string& name) {
  return RegisterFileSystem(name, false);
}

std::string VellPaths::RegisterFileSystemAfterLocal(const std::string& name) {
  return RegisterFileSystem(name, true);
}

std::string VellPaths::RegisterFileSystem(const std::string& name, bool after) {
  const std::string className = kFileSystemClassPrefix + name;
  void* created = nullptr;
  // Created before m_changeMutex is taken, so the new object's constructor does not run under it.
  if (!VeClasses ||
      !VeClasses->CreateInstanceByName(className.c_str(), IVellResFileSystem::IID(), &created))
    return "Couldn't create class " + className;
  auto* fileSystem = static_cast<IVellResFileSystem*>(created);
  std::lock_guard change(m_changeMutex);
  std::vector<IVellResFileSystem*> items = CopyItems();
  // Placed at the very front or very end, not next to the local one: from [Local], adding A and
  // then B before gives [B, A, Local]. The reference from creation passes to the list, so there is
  // no Lock here.
  items.insert(after ? items.end() : items.begin(), fileSystem);
  m_fileSystems.Store(MakeList(std::move(items)));
  ReleaseRetired();
  return {};
}

std::pair<int32_t, std::string> VellPaths::UnregisterFileSystem(const std::string& name) {
  const std::string className = kFileSystemClassPrefix + name;
  std::lock_guard change(m_changeMutex);
  // Held until return, so the iterator found below stays valid after the new list is stored.
  const FileSystems current = Snapshot();
  const auto named = [&](IVellResFileSystem* fileSystem) {
    return className == fileSystem->GetRoot()->ClassType()->clsid->GetName();
  };
  const auto found = std::find_if(current->items.begin(), current->items.end(), named);
  if (found == current->items.end()) return {1, "File system not found"};
  // The copy has the same order, so the index found in the old list fits it. The removed item's
  // count goes from 1 to 2 here, back to 1 below, and loses the old list's share once that is
  // retired and released.
  std::vector<IVellResFileSystem*> items = CopyItems();
  IVellResFileSystem* removed = items[static_cast<size_t>(found - current->items.begin())];
  items.erase(items.begin() + (found - current->items.begin()));
  removed->Unlock();  // the copy's reference; the old list keeps its own until retired
  m_fileSystems.Store(MakeList(std::move(items)));
  // Releases lists retired earlier. The one just replaced is still held by current, so its
  // references wait for a later call or the destructor.
  ReleaseRetired();
  return {0, {}};
}

bool VellPaths::IsFileSystemRegistered(const std::string& name) {
  const std::string className = kFileSystemClassPrefix + name;
  const FileSystems list = Snapshot();
  for (IVellResFileSystem* fileSystem : list->items) {
    if (className == fileSystem->GetRoot()->ClassType()->clsid->GetName()) return true;
  }
  return false;
}

std::string VellPaths::OpenWithMode(const std::wstring& path, const std::string* mode,
                                    IVellStream** out) {
  // Only the first character counts: "wb" creates and "a+" appends, while "r", an empty mode or
  // none opens for reading through the file systems.
  const char kind = mode && !mode->empty() ? (*mode)[0] : '\0';
  if (kind == 'w' || kind == 'a') {
    // An operating-system file name, used as given.
    auto stream = VellSmartPtr<VellFileStream>::Adopt(
        CreateByClassId<VellFileStream>(VellFileStream::Clsid()));
    // A stream that could not be created counts as a failed open. On failure the smart pointer
    // drops the stream; on success Detach passes its reference to the caller.
    const bool opened = stream && (kind == 'w' ? stream->Create(path)
                                               : stream->Open(path, ZOR_OPEN_READ_WRITE,
                                                              ZOR_SHARE_DENY_READ_WRITE));
    if (!opened) return kind == 'w' ? "Couldn't create file" : kVellCouldntOpenFile;
    // Origin 2 is the end in the C library's numbering, so writing continues after the existing
    // content.
    if (kind == 'a') stream->Seek(0, 2);
    *out = stream.Detach();
    return {};
  }
  return Open(path.c_str(), out) ? std::string() : kVellCouldntOpenFile;
}

PyObject* VellPaths::PyGetAllSearchPaths() {
  return VellSearchPathsToPython(m_local->GetAllSearchPaths());
}

PyObject* VellPaths::PyGetExpandedSearchPaths() {
  return VellSearchPathsToPython(m_local->GetExpandedSearchPaths());
}

std::vector<std::wstring> VellPaths::PyListDir(const VellPath& path) {
  std::set<std::wstring> names;
  ListDir(path.text.c_str(), names);
  // The names are gathered across file systems first and put in order once.
  return VellSortedNames(names);
}

std::wstring VellPaths::PyInitialWorkingDirectory() {
  return m_local->GetInitialWorkingDirectory();
}

PyObject* VellPaths::PyGetFileContentsWithYield(const VellPath& path) {
  IVellStream* stream = nullptr;
  const std::string error = GetFileContents(path.text, &stream);
  if (!error.empty()) return RaiseRuntimeError(error);
  return WrapStream(stream);
}

PyObject* VellPaths::PyRegisterFileSystemBeforeLocal(const std::string& name) {
  const std::string error = RegisterFileSystemBeforeLocal(name);
  if (!error.empty()) return RaiseRuntimeError(error);
  Py_RETURN_NONE;
}

PyObject* VellPaths::PyRegisterFileSystemAfterLocal(const std::string& name) {
  const std::string error = RegisterFileSystemAfterLocal(name);
  if (!error.empty()) return RaiseRuntimeError(error);
  Py_RETURN_NONE;
}

PyObject* VellPaths::PyUnregisterFileSystem(const std::string& name) {
  const auto [kind, message] = UnregisterFileSystem(name);
  if (kind != 0) {
    // The kind picks the exception class, so a name that is not registered can raise something
    // other than the RuntimeError used for registering.
    PyErr_SetString(VellGetExceptionForErrorCode(kind), message.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

bool VellInitializePaths() {
  if (VePaths) return true;
  static RootNoLockWR<VellPaths, VellEmptyWeakAdapter> s_paths;
  // Set before Initialize, so code that runs during it can already reach the object. Later calls
  // return early and do not set the paths up again.
  VePaths = &s_paths;
  return s_paths.Initialize();
}
