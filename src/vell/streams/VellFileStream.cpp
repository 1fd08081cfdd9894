// The file stream and the whole-file reads.
#include "streams/VellFileStream.h"

#include <cstring>
#include <new>

#include "IResFile.h"
#include "PlatformFileInfo.h"
#include "IVellResMan.h"
#include "PlatformAtomicFile.h"
#include "ZORMemory.h"
#include "ZorStatisticsEntry.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "streams/MemStream.h"
#include "streams/VellGilRelease.h"
#include "streams/VellPathArgument.h"
#include "streams/VellStreamErrors.h"

namespace {

// Reads and writes one local file through a ZOR file handle, and builds whole-file reads on the
// same handle. m_file is -1 while closed; m_data separately holds the copy that LockData makes.
// The whole-file reads share ReadEntireFileInto, which opens, sizes, fills a buffer from the
// caller's allocator and closes; the yielding form runs this on a worker through BackgroundReader.
// VellMemStreamReader instead reads through a resource file and collects the result in a memory
// stream. File reads and writes sit inside VellGilRelease scopes, while Python objects are made
// outside them.
PyObject* PyReadEntireFile(PyObject* self, PyObject* args);
PyObject* PyReadEntireFileWithYield(PyObject* self, PyObject* args);
PyObject* PyClose(PyObject* self, PyObject* args);

}  // namespace

VELL_DEFINE_CLASS(VellFileStream, "vell", "VellFileStream", "") {
  c.Interface<IVellStream>();
  c.Method("ReadEntireFile", &PyReadEntireFile,
           "Reads the entire contents of the given file. The file operations are atomic,\n"
           "meaning that other processes will not change the contents of the file while\n"
           "is being read.\n:param filename: path to the file\n:raises RuntimeError: on error");
  c.Method("ReadEntireFileWithYield", &PyReadEntireFileWithYield,
           "Reads the entire contents of the given file. The file operations are\ndone on a "
           "background thread and the calling tasklet yields until it\nis done. The file "
           "operations are atomic,\nmeaning that other processes will not change the contents "
           "of the file while\nis being read.\n:param filename: path to the file\n:raises "
           "RuntimeError: on error");
  c.Method("close", &PyClose, "Close the file stream.");
}

namespace {

using VellFileStreamObject = RootRefLockWR<VellFileStream>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellFileStreamObject, 0));

ZorStaticStatisticsEntry s_bytesRead("Vell/VellFileStream/BytesRead", false,
                                     ZorStatisticsType_t::counterHigh,
                                     "Number of bytes read from local files using VellFileStream");
ZorStaticStatisticsEntry s_bytesWritten(
    "Vell/VellFileStream/BytesWritten", false, ZorStatisticsType_t::counterHigh,
    "Number of bytes written from local files using VellFileStream");

// Carries ReadEntireFileWithYield's read to the worker.
class BackgroundReader final : public IVellResManBackgroundCall {
 public:
  // Holds a reference to the stream and its own copy of the path, so both last as long as the
  // reader that the worker runs.
  BackgroundReader(VellFileStream* stream, const std::wstring& path)
      : m_stream(stream), m_path(path) {
    m_stream->Lock();
  }
  ~BackgroundReader() { m_stream->Unlock(); }
  void Execute() override { m_error = m_stream->ReadEntireFile(m_path, m_contents); }

  VellFileStream* m_stream;
  std::wstring m_path;
  std::string m_contents;
  std::string m_error;
};

char* AllocateString(void* context, int32_t size) {
  auto* contents = static_cast<std::string*>(context);
  contents->resize(static_cast<size_t>(size));
  return contents->data();
}

// context is the PyObject pointer that receives the new bytes object. Its contents are
// uninitialised until the read fills them, and creating it needs the interpreter lock.
char* AllocateBytes(void* context, int32_t size) {
  auto* bytes = static_cast<PyObject**>(context);
  *bytes = PyBytes_FromStringAndSize(nullptr, size);
  return *bytes ? PyBytes_AS_STRING(*bytes) : nullptr;
}

VellFileStream* SelfOf(PyObject* self) {
  return VellSelf<VellFileStream>(self);
}

// One path argument, as every whole-file read takes.
bool OnePath(PyObject* args, std::wstring& path) {
  return VellCheckArgumentCount(args, 1, 0) &&
         VellExtractPathArgument(PyTuple_GET_ITEM(args, 0), path, 0);
}

PyObject* RaiseRuntimeError(const std::string& error) {
  PyErr_SetString(PyExc_RuntimeError, error.c_str());
  return nullptr;
}

PyObject* PyReadEntireFile(PyObject* self, PyObject* args) {
  VellFileStream* stream = SelfOf(self);
  std::wstring path;
  if (!stream || !OnePath(args, path)) return nullptr;
  // Straight into the result: no second copy of the contents.
  PyObject* bytes = nullptr;
  int32_t got = 0;
  const std::string error = stream->ReadEntireFileInto(path, &AllocateBytes, &bytes, got);
  if (!error.empty()) {
    // The object may exist with only part of its contents filled, so it is dropped. If creating it
    // failed, Python's own error is pending and is kept in place of the RuntimeError.
    Py_XDECREF(bytes);
    return PyErr_Occurred() ? nullptr : RaiseRuntimeError(error);
  }
  return bytes ? bytes : PyBytes_FromStringAndSize("", 0);
}

PyObject* PyReadEntireFileWithYield(PyObject* self, PyObject* args) {
  VellFileStream* stream = SelfOf(self);
  std::wstring path;
  if (!stream || !OnePath(args, path)) return nullptr;
  std::string contents;
  const std::string error = stream->ReadEntireFileWithYield(path, contents);
  if (!error.empty()) return RaiseRuntimeError(error);
  return PyBytes_FromStringAndSize(contents.data(), static_cast<Py_ssize_t>(contents.size()));
}

PyObject* PyClose(PyObject* self, PyObject* args) {
  VellFileStream* stream = SelfOf(self);
  if (!stream || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  stream->Close();
  Py_RETURN_NONE;
}

}  // namespace

VellFileStream::~VellFileStream() {
  // Frees the buffer of a LockData that was not matched by UnlockData; Close does not touch it.
  UnlockData();
  Close();
}

bool VellFileStream::Open(const std::wstring& path, int32_t openMode, int32_t shareMode) {
  ThreadStatusScope loading(VELL_THREAD_LOADING_FROM_DISK);
  VellGilRelease unlocked;
  m_file = ZorOpenFile(path.c_str(), static_cast<ZorOpenMode>(openMode),
                       static_cast<ZorShareMode>(shareMode));
  return m_file >= 0;
}

bool VellFileStream::Create(const std::wstring& path) {
  VellGilRelease unlocked;
  m_file = ZorCreateFile(path.c_str(), ZOR_SHARE_DENY_READ_WRITE);
  return m_file >= 0;
}

void VellFileStream::Close() {
  // With the reset to -1 below, a second call does nothing, so the destructor and
  // ReadEntireFileInto can call this in either state.
  if (m_file < 0) return;
  ZorCloseFile(m_file);
  m_file = -1;
}

// One read may return less than asked, so it repeats from where the last one stopped: for 100
// bytes, reads of 60 and 40 give 100. If the file ends after 60 the result is 60, and callers
// compare it with the size they expected. A failed read gives -1 even if bytes arrived before it.
int32_t VellFileStream::ReadFully(char* buffer, int32_t count) {
  int32_t total = 0;
  while (total < count) {
    const int32_t got =
        ZorReadFromFile(m_file, buffer + total, static_cast<uint32_t>(count - total));
    if (got < 0) return -1;
    if (got == 0) break;
    total += got;
  }
  return total;
}

int32_t VellFileStream::Read(void* buffer, int32_t count) {
  tmTaskletZone zone(2, "VellFileStream::Read");
  if (m_file < 0) return -1;
  if (count < 0) {
    // Everything that is left, and never more than that.
    const int32_t size = GetSize();
    const int32_t position = GetPosition();
    if (size < 0 || position < 0) return -1;
    // With a size of 100 and the position at 30, 70 bytes are read; a position of 120, past the
    // end, gives 0 and not a negative count.
    count = size > position ? size - position : 0;
  }
  ThreadStatusScope loading(VELL_THREAD_LOADING_FROM_DISK);
  int32_t got;
  {
    VellGilRelease unlocked;
    got = ZorReadFromFile(m_file, buffer, static_cast<uint32_t>(count));
  }
  if (got < 0) {
    VellReportStreamError(kVellErrorWithSystemText, Clsid(), "Couldn't Read");
    return -1;
  }
  s_bytesRead.Add(got);
  return got;
}

int32_t VellFileStream::Write(const void* buffer, int32_t count) {
  tmTaskletZone zone(2, "VellFileStream::Write");
  if (m_file < 0) {
    VellReportStreamError(kVellErrorWithSystemText, Clsid(), "Couldn't Write - file is not open");
    return -1;
  }
  // The cast below would turn a count of -1 into 4294967295.
  if (count < 0) return -1;
  int32_t put;
  {
    VellGilRelease unlocked;
    put = ZorWriteToFile(m_file, buffer, static_cast<uint32_t>(count));
  }
  // A short write (the disk or the file-size limit is full) is reported too: nothing is lost
  // silently, and the caller sees the count that did reach the file.
  if (put < count) VellReportStreamError(kVellErrorWithSystemText, Clsid(), "Couldn't Write");
  // A failure is also below count, so it has been reported by now. With 60 of 100 bytes written,
  // 60 is added to the statistics and returned.
  if (put < 0) return -1;
  s_bytesWritten.Add(put);
  return put;
}

int32_t VellFileStream::Seek(int32_t offset, int32_t origin) {
  tmTaskletZone zone(2, "VellFileStream::Seek");
  if (m_file < 0) return -1;
  return ZorLseek(m_file, offset, origin) >= 0 ? 1 : -1;
}

int32_t VellFileStream::GetPosition() {
  return m_file < 0 ? -1 : ZorTell(m_file);
}

int32_t VellFileStream::GetSize() {
  tmTaskletZone zone(2, "VellFileStream::GetSize");
  if (m_file < 0) return -1;
  // The size of the open file in one call; the position is not touched, as after the seeks to
  // the end and back.
  const int64_t size = PlatformGetOpenFileSize(m_file);
  // Sizes are int32_t throughout the interface: 3221225472 bytes would wrap to -1073741824, so
  // such a file is refused.
  if (size < 0 || size > INT32_MAX) {
    VellReportStreamError(kVellErrorPlain, Clsid(), "Couldn't get file size");
    return -1;
  }
  return static_cast<int32_t>(size);
}

// Copies the whole file into memory owned by the stream, whatever the current position, and on
// success leaves the position at the end. Only one lock can exist at a time, an empty file cannot
// be locked, and the size hint is ignored. Changes to the buffer are not written back.
bool VellFileStream::LockData(void** data, int32_t) {
  tmTaskletZone zone(2, "VellFileStream::LockData");
  if (m_data) return false;
  const int32_t size = GetSize();
  if (size <= 0) return false;
  m_data = static_cast<char*>(ZORMallocWithTracking(
      static_cast<size_t>(size), "VellFileStream/m_data", "VellFileStream", __LINE__));
  if (!m_data) return false;
  m_size = static_cast<uint32_t>(size);
  if (ZorLseek(m_file, 0, 0) < 0) return false;
  int32_t got;
  {
    ThreadStatusScope loading(VELL_THREAD_LOADING_FROM_DISK);
    VellGilRelease unlocked;
    got = ReadFully(m_data, size);
  }
  if (got != size) {
    UnlockData();
    return false;
  }
  s_bytesRead.Add(got);
  *data = m_data;
  return true;
}

// The pointer handed out by LockData is invalid after this. False means nothing was locked; the
// file need not be open.
bool VellFileStream::UnlockData() {
  tmTaskletZone zone(2, "VellFileStream::UnlockData");
  if (!m_data) return false;
  ZORFreeWithTracking(m_data);
  m_data = nullptr;
  m_size = 0;
  return true;
}

std::string VellFileStream::ReadEntireFileInto(const std::wstring& path, Allocate allocate,
                                               void* context, int32_t& bytesRead) {
  // A file the stream still holds is closed first rather than left open.
  Close();
  int32_t size;
  // A file that reports a size of 0 (a pipe, a /proc file, or empty) is read to its end first.
  std::string unsized;
  bool known;
  {
    VellGilRelease unlocked;
    m_file = ZorOpenFile(path.c_str(), ZOR_OPEN_READ_ONLY, ZOR_SHARE_DENY_NONE);
    if (m_file < 0) return kVellOpenFailed;
    size = GetSize();
    known = size != 0;
    if (!known) {
      ThreadStatusScope loading(VELL_THREAD_LOADING_FROM_DISK);
      // -2 marks a failed read to the end, since -1 already means that GetSize failed. A file that
      // is really empty gets size 0 here and succeeds.
      size =
          PlatformReadToEnd(m_file, unsized, INT32_MAX) ? static_cast<int32_t>(unsized.size()) : -2;
    }
  }
  if (size == -2) {
    Close();
    return kVellReadFailed;
  }
  if (size < 0) return kVellGetSizeFailed;
  // Called between the two unlocked scopes, because AllocateBytes creates a Python object and
  // needs the interpreter lock.
  char* buffer = allocate(context, size);
  // Stays -1 if the allocator gave null; that cannot equal size, so the call ends as
  // kVellReadFailed.
  int32_t got = -1;
  if (buffer && !known) {
    std::memcpy(buffer, unsized.data(), unsized.size());
    got = size;
  } else if (buffer) {
    ThreadStatusScope loading(VELL_THREAD_LOADING_FROM_DISK);
    VellGilRelease unlocked;
    got = ReadFully(buffer, size);
  }
  Close();
  bytesRead = got;
  if (got != size) return kVellReadFailed;
  s_bytesRead.Add(got);
  return {};
}

std::string VellFileStream::ReadEntireFile(const std::wstring& path, std::string& contents) {
  tmTaskletZone zone(2, "VellFileStream::ReadEntireFile");
  std::string read;
  int32_t got = 0;
  std::string error = ReadEntireFileInto(path, &AllocateString, &read, got);
  // A failed open or size leaves contents as they were; a short read keeps the full size.
  if (error.empty() || error == kVellReadFailed) contents.swap(read);
  return error;
}

// The worker runs ReadEntireFile on this same object, which closes and replaces its file, so the
// stream must not be used otherwise until this returns. Unlike the direct call, contents change
// only on success.
std::string VellFileStream::ReadEntireFileWithYield(const std::wstring& path,
                                                    std::string& contents) {
  tmTaskletZone zone(2, "VellFileStream::ReadEntireFileWithYield");
  void* memory = ZORMallocWithTracking(sizeof(BackgroundReader), "ReadEntireFileWithYield/reader",
                                       "VellFileStream", __LINE__);
  if (!memory) return kVellReadFailed;
  auto* reader = new (memory) BackgroundReader(this, path);
  std::string error;
  if (!VellResManBackgroundCall(reader, 0)) {
    error = kVellTaskletKilled;
  } else {
    error = reader->m_error;
    if (error.empty()) contents.swap(reader->m_contents);
  }
  // The object was built by placement new, so its destructor, which drops the stream reference, is
  // called by hand before the matching free. The worker must be finished with the reader by then,
  // in both outcomes.
  reader->~BackgroundReader();
  ZORFreeWithTracking(reader);
  return error;
}

VellMemStreamReader::~VellMemStreamReader() {
  if (m_stream) m_stream->Unlock();
}

// Clearing m_stream keeps the destructor from releasing the reference the caller now owns. A
// stream can be present even when Error() is not empty, so the error has to be checked separately.
IVellStream* VellMemStreamReader::TakeStream() {
  IVellStream* stream = m_stream;
  m_stream = nullptr;
  return stream;
}

void VellMemStreamReader::Execute() {
  void* created = nullptr;
  if (!VellCreateInstance(MemStream::Clsid(), MemStream::IID(), &created)) {
    m_error = kVellCouldntCreateMemStream;
    return;
  }
  auto* memory = static_cast<MemStream*>(created);
  // Stored at once, so the destructor releases the stream if a later step fails.
  m_stream = memory;
  if (!VellCreateInstance(Ve::Clsid("vell", "ResFile"), IResFile::IID(), &created)) {
    m_error = kVellCouldntCreateResFile;
    return;
  }
  auto file = VellSmartPtr<IResFile>::Adopt(static_cast<IResFile*>(created));
  if (!file->OpenW(m_path, true)) {
    m_error = kVellCouldntOpenFile;
  } else {
    // Read straight into the memory stream's own buffer: one copy of the contents, not two.
    const int32_t size = file->GetSize();
    void* buffer = nullptr;
    // A size of 0 or -1 makes this false from the start, so an empty file also ends as
    // kVellCouldntReadData.
    bool read = size > 0 && memory->SetBuffer(nullptr, static_cast<uint32_t>(size)) &&
                memory->LockData(&buffer, size);
    int32_t total = 0;
    while (read && total < size) {
      const int32_t got = file->Read(static_cast<char*>(buffer) + total, size - total);
      // Of 100 bytes, reads of 64 and 36 succeed; 64 and then 0 clears the flag, and the partial
      // contents are discarded below.
      read = got > 0;
      if (read) total += got;
    }
    memory->UnlockData();
    if (!read) {
      m_error = kVellCouldntReadData;
      memory->Resize(0);
    }
    // Whoever takes the stream starts reading at its first byte.
    memory->Seek(0, 0);
  }
}
