// The resource file object and its Python surface.
#include "streams/ResFile.h"

#include "IVellPaths.h"
#include "PlatformFile.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "streams/VellFileStream.h"
#include "streams/VellPathArgument.h"
#include "streams/VellStreamErrors.h"
#include "streams/VellStreamMethods.h"

namespace {

// Wraps one replaceable stream behind the resource file interface and exposes it to Python. The Py
// functions unpack their arguments and call the object's methods, which pass reads, writes, seeks
// and locks on to m_stream. Opening for reading asks VePaths for a stream first and falls back to
// a local file; opening for writing and creating go straight to a local file. The single reference
// in m_stream changes hands through Hold, and without a held stream the operations answer -1 or
// false.
PyObject* PyOpen(PyObject* self, PyObject* args);
PyObject* PyOpenAlways(PyObject* self, PyObject* args);
PyObject* PyCreate(PyObject* self, PyObject* args);
PyObject* PyClose(PyObject* self, PyObject* args);
PyObject* PyRead(PyObject* self, PyObject* args);
PyObject* PySeek(PyObject* self, PyObject* args);
PyObject* PyFileExists(PyObject* self, PyObject* args);
PyObject* PyGetSize(PyObject* self);

constexpr const char* kOpenDoc =
    "Opens the file object to the given path.\n:param filename: path to file\n:type filename: "
    "basestring\n:param readonly: open for reading or read/write\n:type readonly: "
    "Optional[int]\n:rtype: ";
// Their c_str pointers go into the method table, so the strings need static lifetime; defined
// above s_registration, they are also constructed before it.
const std::string kOpenBoolDoc = std::string(kOpenDoc) + "bool";
const std::string kOpenResFileDoc = std::string(kOpenDoc) + "ResFile";

}  // namespace

// Open answers with a bool, while OpenAlways and its alias open raise on failure and give the
// object back. size has no setter.
VELL_DEFINE_CLASS(ResFile, "vell", "ResFile", "") {
  c.Interface<IResFile>();
  c.Interface<IVellStream>();
  c.Method("Open", &PyOpen, kOpenBoolDoc.c_str());
  c.Method("OpenAlways", &PyOpenAlways, kOpenResFileDoc.c_str());
  c.Method("open", &PyOpenAlways, kOpenResFileDoc.c_str());
  c.Method("Create", &PyCreate,
           "Creates a file on disk with the given filename.\n:param filename: path to file\n:type "
           "filename: basestring\n:returns: 1 on success, 0 on failure\n:rtype: int");
  c.Method("Close", &PyClose,
           "Closes the file.\n:returns: 1 on success, 0 on failure\n:rtype: int");
  c.Method("close", &PyClose, "Closes the file.");
  c.Method("read", &PyRead,
           "Reads the contents of the file, or the next given number of bytes.\n:param size: "
           "(optional) how many bytes to read\n:type size: Optional[int]\n:returns: A string "
           "with the bytes read\n:rtype: str");
  c.Method("seek", &PySeek,
           "Set the file current position. See Python file object docs for details.\n:param "
           "offset: where to seek to\n:type offset: int\n:param whence: (optional) where to seek "
           "from. Defaults to 0 for absolute position.\n:type whence: int\n:rtype: None");
  c.Method("FileExists", &PyFileExists, "Deprecated: Use vell.paths.FileExists\n:param fileName:");
  c.Property("size", Ve::VarInt, &PyGetSize, nullptr, Ve::EditRead, "The size of the file");
}

namespace {

using ResFileObject = RootRefLockWR<ResFile>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(ResFileObject, 0));

// The new stream carries one reference, which the caller must pass to Hold or a smart pointer. The
// requested IID must name the type in the cast, because the result arrives as a bare void pointer.
VellFileStream* NewFileStream() {
  void* out = nullptr;
  if (!VellCreateInstance(VellFileStream::Clsid(), VellFileStream::IID(), &out)) return nullptr;
  return static_cast<VellFileStream*>(out);
}

ResFile* SelfOf(PyObject* self) {
  return VellSelf<ResFile>(self);
}

// (filename, readonly = 1), as every open method takes.
bool OpenArguments(PyObject* args, std::wstring& path, bool& readonly) {
  if (!VellCheckArgumentCount(args, 2, 1) ||
      !VellExtractPathArgument(PyTuple_GET_ITEM(args, 0), path, 0))
    return false;
  // Without a second argument the file opens read-only; only an explicit 0 asks for read and
  // write.
  int32_t flag = 1;
  if (PyTuple_GET_SIZE(args) > 1 && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 1), flag, 1))
    return false;
  readonly = flag != 0;
  return true;
}

PyObject* PyOpen(PyObject* self, PyObject* args) {
  ResFile* file = SelfOf(self);
  std::wstring path;
  bool readonly;
  if (!file || !OpenArguments(args, path, readonly)) return nullptr;
  return PyBool_FromLong(file->OpenW(path, readonly));
}

PyObject* PyOpenAlways(PyObject* self, PyObject* args) {
  ResFile* file = SelfOf(self);
  std::wstring path;
  bool readonly;
  if (!file || !OpenArguments(args, path, readonly)) return nullptr;
  if (!file->OpenW(path, readonly)) {
    PyErr_SetString(VellGetModuleError(), kVellCouldntOpenFile);
    return nullptr;
  }
  return Py_NewRef(self);
}

PyObject* PyCreate(PyObject* self, PyObject* args) {
  ResFile* file = SelfOf(self);
  std::wstring path;
  if (!file || !VellCheckArgumentCount(args, 1, 0) ||
      !VellExtractPathArgument(PyTuple_GET_ITEM(args, 0), path, 0))
    return nullptr;
  return PyLong_FromLong(file->CreateW(path) ? 1 : 0);
}

PyObject* PyClose(PyObject* self, PyObject* args) {
  ResFile* file = SelfOf(self);
  if (!file || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  return PyLong_FromLong(file->Close() ? 1 : 0);
}

PyObject* PyRead(PyObject* self, PyObject* args) {
  ResFile* file = SelfOf(self);
  // -1 stays in place when no size is passed; VellFileStream::Read takes a negative count as
  // everything that is left.
  int32_t size = -1;
  if (!file || !VellCheckArgumentCount(args, 1, 1) ||
      (PyTuple_GET_SIZE(args) > 0 && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), size, 0)))
    return nullptr;
  return VellReadFromStream(file, size);
}

PyObject* PySeek(PyObject* self, PyObject* args) {
  ResFile* file = SelfOf(self);
  int32_t offset = 0;
  int32_t whence = 0;
  if (!file || !VellCheckArgumentCount(args, 2, 1) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), offset, 0) ||
      (PyTuple_GET_SIZE(args) > 1 &&
       !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 1), whence, 1)))
    return nullptr;
  file->Seek(offset, whence);  // the stream's answer is not reported
  Py_RETURN_NONE;
}

PyObject* PyFileExists(PyObject* self, PyObject* args) {
  ResFile* file = SelfOf(self);
  std::wstring path;
  if (!file || !VellCheckArgumentCount(args, 1, 0) ||
      !VellExtractPathArgument(PyTuple_GET_ITEM(args, 0), path, 0))
    return nullptr;
  return PyBool_FromLong(file->FileExistsW(path));
}

// A closed file gives -1 as an ordinary number, not an exception.
PyObject* PyGetSize(PyObject* self) {
  ResFile* file = SelfOf(self);
  return file ? PyLong_FromLong(file->GetSize()) : nullptr;
}

[[gnu::cold]] void ReportCreateFailed(const std::wstring& path) {
  VellReportStreamError(kVellErrorWithSystemText, ResFile::Clsid(), "Create failed on \"%s\"",
                        PlatformWideToNative(path).c_str());
}

}  // namespace

ResFile::~ResFile() {
  Hold(nullptr);
}

// Takes over the caller's reference without adding one and drops the reference held before. Null
// leaves the object closed, which is how Close and the destructor use it.
void ResFile::Hold(IVellStream* stream) {
  if (m_stream) m_stream->Unlock();
  m_stream = stream;
}

// -1 means that no stream is held, and is also what VellFileStream gives for a failed read, so
// callers cannot tell the two apart by the result.
int32_t ResFile::Read(void* buffer, int32_t count) {
  tmTaskletZone zone(2, "ResFile::Read");
  return m_stream ? m_stream->Read(buffer, count) : -1;
}

int32_t ResFile::Write(const void* buffer, int32_t count) {
  tmTaskletZone zone(2, "ResFile::Write");
  return m_stream ? m_stream->Write(buffer, count) : -1;
}

int32_t ResFile::Seek(int32_t offset, int32_t origin) {
  tmTaskletZone zone(2, "ResFile::Seek");
  return m_stream ? m_stream->Seek(offset, origin) : -1;
}

int32_t ResFile::GetPosition() {
  tmTaskletZone zone(2, "ResFile::GetPosition");
  return m_stream ? m_stream->GetPosition() : -1;
}

int32_t ResFile::GetSize() {
  tmTaskletZone zone(2, "ResFile::GetSize");
  return m_stream ? m_stream->GetSize() : -1;
}

bool ResFile::LockData(void** data, int32_t sizeHint) {
  tmTaskletZone zone(2, "ResFile::LockData");
  return m_stream && m_stream->LockData(data, sizeHint);
}

bool ResFile::UnlockData() {
  tmTaskletZone zone(2, "ResFile::UnlockData");
  return m_stream && m_stream->UnlockData();
}

bool ResFile::Open(const char* path, bool readonly) {
  return OpenW(PlatformNativeToWide(path ? path : ""), readonly);
}

// False means there was nothing to close. A stream left behind by a failed open still counts as
// held, so closing it gives true.
bool ResFile::Close() {
  if (!m_stream) return false;
  Hold(nullptr);
  return true;
}

bool ResFile::OpenW(const std::wstring& path, bool readonly) {
  if (readonly) {
    // The old stream goes before the new path is tried, so a failed read-only open does not leave
    // the previous file readable.
    Hold(nullptr);
    IVellStream* stream = nullptr;
    if (VePaths && VePaths->Open(path.c_str(), &stream)) {
      Hold(stream);
      return true;
    }
  }
  if (!VePaths) return false;
  // Reached for read and write access, or when the front end supplied no stream for a read-only
  // open.
  const std::wstring physical = VePaths->ResolvePath(path);
  VellFileStream* file = NewFileStream();
  if (!file) return false;
  // Held before it is opened, so the object owns the reference on each return below. If the open
  // fails, the unopened stream stays held and answers reads with -1 until the next open or Close.
  Hold(file);
  // A path that resolves to nothing (refused) is opened as nothing.
  if (physical.empty()) return false;
  return file->Open(physical, readonly ? ZOR_OPEN_READ_ONLY : ZOR_OPEN_READ_WRITE,
                    ZOR_SHARE_DENY_NONE);
}

// Creates the new file before touching m_stream, so after a failure the previously held stream is
// still in use. An unset VePaths and a path that resolves to nothing take the same failure branch.
bool ResFile::CreateW(const std::wstring& path) {
  const std::wstring physical = VePaths ? VePaths->ResolvePathForWriting(path) : std::wstring();
  if (physical.empty()) {
    ReportCreateFailed(path);
    return false;
  }
  // The smart pointer drops the new stream on the failure return; on success Detach passes its
  // reference on to Hold.
  auto file = VellSmartPtr<VellFileStream>::Adopt(NewFileStream());
  if (!file || !file->Create(physical)) {
    ReportCreateFailed(path);
    return false;
  }
  Hold(file.Detach());
  return true;
}

bool ResFile::FileExistsW(const std::wstring& path) {
  return VePaths && VePaths->FileExists(path);
}
