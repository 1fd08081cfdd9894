// The network stream: its transfer on a worker, its blocks, its waits and its Python surface.
#include "streams/VellNetworkStream.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "IVellResMan.h"
#include "PlatformCopyBytes.h"
#include "PlatformMemory.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "ZorTime.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"
#include "streams/VellGilRelease.h"
#include "streams/VellRemoteStream.h"

namespace {

ZorLogChannel_t s_channel("vell", "NetworkStream");

const char* const kClosedFile = "I/O operation on closed file";
constexpr int32_t kErrorIO = 6;
constexpr int32_t kErrorValue = 12;
// Larger receive pieces than libcurl's 16 KiB: fewer wake-ups of a waiting reader.
constexpr long kReceiveBuffer = 512 * 1024;

// A result to fill, in huge pages when it is large: a page fault per 4 KiB page of a fresh
// 16 MiB result costs about as much as copying it.
PyObject* NewResult(int64_t size) {
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (bytes) PlatformAdviseHugePages(PyBytes_AS_STRING(bytes), static_cast<size_t>(size));
  return bytes;
}

PyObject* Raise(int32_t kind, const char* message) {
  PyErr_SetString(VellGetExceptionForErrorCode(kind), message);
  return nullptr;
}

VellNetworkStream* SelfOf(PyObject* self) {
  return VellSelf<VellNetworkStream>(self);
}

// Blocks of closed streams, kept for the next ones up to a bound (16 MiB): fresh memory costs
// a page fault per page, which is most of a local transfer's time. Never destroyed, so a
// stream closed late at exit still finds it.
struct KeptBlocks {
  static constexpr size_t kMost = 1024;
  std::mutex mutex;
  std::vector<char*> blocks;
};

KeptBlocks& Kept() {
  static KeptBlocks* const s_kept = new KeptBlocks;
  return *s_kept;
}

// Hands back blocks no longer used and empties the list: kept up to the bound, freed beyond.
void GiveBackBlocks(std::vector<char*>& blocks) {
  KeptBlocks& kept = Kept();
  size_t given = 0;
  {
    std::lock_guard lock(kept.mutex);
    given = std::min(blocks.size(),
                     KeptBlocks::kMost - std::min(kept.blocks.size(), KeptBlocks::kMost));
    kept.blocks.insert(kept.blocks.end(), blocks.begin(),
                       blocks.begin() + static_cast<std::ptrdiff_t>(given));
  }
  for (size_t i = given; i < blocks.size(); ++i) ZORFreeWithTracking(blocks[i]);
  blocks.clear();
}

// Fills the empty list with count fresh blocks, kept ones first, under one lock: a lock is also
// a fence that waits for streamed stores, so a lock per block would cost the receiving thread
// dearly. False, with none taken, when a block cannot be allocated.
bool TakeBlocks(size_t count, std::vector<char*>& blocks) {
  KeptBlocks& kept = Kept();
  {
    std::lock_guard lock(kept.mutex);
    const auto reused = static_cast<std::ptrdiff_t>(std::min(count, kept.blocks.size()));
    blocks.assign(kept.blocks.end() - reused, kept.blocks.end());
    kept.blocks.resize(kept.blocks.size() - static_cast<size_t>(reused));
  }
  while (blocks.size() < count) {
    char* block = static_cast<char*>(ZORMallocWithTracking(VellNetworkStream::kBlockSize,
                                                           "VellHttpStream::Block::data",
                                                           "VellNetworkStream", __LINE__));
    if (!block) {
      GiveBackBlocks(blocks);
      return false;
    }
    blocks.push_back(block);
  }
  return true;
}

}  // namespace

VELL_DEFINE_CLASS(VellNetworkStream, "vell", "VellNetworkStream", "") {
  using C = VellNetworkStream;
  c.Interface<IVellStream>();
  c.Method("__init__", &VellTypedMethod<&C::PyInit>,
           "Creates a network stream. Starts streaming in data from provided URL into memory "
           "immediately.\n:param url: well-formed network url to a resource");
  c.Method("read", &C::PyRead,
           "Reads data from the stream and returns it as a string. Blocks until the data is "
           "downloaded.\n:param size: size of the data to read in bytes; if no size is provided "
           "the function reads entire file");
  c.Method("close", &VellTypedMethod<&C::PyClose>, "Closes the file and aborts the transfer");
  c.Method("tell", &VellTypedMethod<&C::PyTell>, "Returns current read position in the stream");
  c.Property("size", Ve::VarInt, &C::PyGetSize, nullptr, Ve::EditRead,
             "Size of the file. May block the thread until size is available");
}

namespace {

using VellNetworkStreamObject = RootRefLockWR<VellNetworkStream>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellNetworkStreamObject, 0));

}  // namespace

VellNetworkStream::~VellNetworkStream() {
  Close();
}

template <class Ready, class Then, class Needed>
auto VellNetworkStream::WhenReady(Ready ready, Then then, Needed needed) {
  {
    std::unique_lock lock(m_dataMutex);
    if (ready()) return then();
  }
  VellGilRelease unlocked;
  std::unique_lock lock(m_dataMutex);
  while (!ready()) {
    m_wakeAt = std::min(m_wakeAt, needed());
    m_dataReady.wait(lock);
  }
  return then();
}

void VellNetworkStream::Open(const std::string& url) {
  Close();
  VellRemoteStream::InitializeCurl();
  m_state = kTransferring;
  m_url = url;
  m_result = 0;
  int32_t id = 0;
  if (!VeResMan || !VeResMan->AddToQueue(VELL_QUEUE_BACKGROUND, &RunTransfer, this, 0, &id)) {
    // No worker to run it: the transfer ends at once, failed.
    std::lock_guard lock(m_dataMutex);
    m_result = CURLE_FAILED_INIT;
    m_sizeKnown = true;
    m_state = kFinished;
    return;
  }
  m_callId = id;
}

void VellNetworkStream::RunTransfer(void* stream) {
  static_cast<VellNetworkStream*>(stream)->Transfer();
}

void VellNetworkStream::Transfer() {
  CURL* handle = curl_easy_init();
  CURLcode result = CURLE_FAILED_INIT;
  if (handle) {
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteMemoryCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &WriteHeaderCallback);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    VellRemoteStream::ApplyTransferLimits(handle);
    VellRemoteStream::GetProxySettings(m_url, handle);
    m_lastReceive = ZorGetTimestamp();
    result = curl_easy_perform(handle);
    curl_easy_cleanup(handle);
  }
  if (result != CURLE_OK && m_state == kTransferring)
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0, "Transfer of %s failed: %s",
                        VellRedactUrl(m_url).c_str(), curl_easy_strerror(result));
  std::lock_guard lock(m_dataMutex);
  m_result = result;
  m_size = m_received;
  m_sizeKnown = true;
  m_state = kFinished;
  m_dataReady.notify_all();
}

size_t VellNetworkStream::WriteMemoryCallback(char* ptr, size_t size, size_t nmemb, void* stream) {
  tmTaskletZone zone(2, "VellNetworkStream::WriteMemoryCallback");
  return static_cast<VellNetworkStream*>(stream)->AppendData(ptr, size * nmemb) ? size * nmemb : 0;
}

bool VellNetworkStream::AppendData(const char* bytes, size_t count) {
  m_lastReceive = ZorGetTimestamp();
  if (int64_t{m_received} + static_cast<int64_t>(count) > INT32_MAX) return false;
  const int32_t total = static_cast<int32_t>(count);
  // The bytes are copied outside the data lock: readers copy only below m_received, and only
  // this thread changes the blocks. The lock is held to publish them. They are streamed past
  // this core's cache: a reader takes them on its own core, and libcurl's receive buffer, which
  // this thread fills next, stays cached.
  const size_t room = m_data.empty() ? 0 : static_cast<size_t>(kBlockSize - m_writeOffset);
  std::vector<char*> fresh;
  if (count > room && !TakeBlocks((count - room + kBlockSize - 1) / kBlockSize, fresh))
    return false;
  char* last = room > 0 ? m_data.back() : nullptr;
  int32_t filled = m_writeOffset;
  for (size_t next = 0; count > 0;) {
    if (!last || filled == kBlockSize) {
      last = fresh[next++];
      filled = 0;
    }
    const size_t part = std::min(count, static_cast<size_t>(kBlockSize - filled));
    PlatformStreamBytes(last + filled, bytes, part);
    filled += static_cast<int32_t>(part);
    bytes += part;
    count -= part;
  }
  PlatformStreamFence();
  bool wake = false;
  {
    std::lock_guard lock(m_dataMutex);
    m_data.insert(m_data.end(), fresh.begin(), fresh.end());
    m_writeOffset = filled;
    m_received += total;
    wake = m_received >= m_wakeAt;
    if (wake) m_wakeAt = kNoBytesNeeded;
  }
  // Only a waiter's need wakes it: each wake-up costs system calls on both threads. After the
  // lock, so that the woken one does not block on it at once; the stream outlives its transfer
  // (Close waits for it).
  if (wake) m_dataReady.notify_all();
  return true;
}

size_t VellNetworkStream::WriteHeaderCallback(char* ptr, size_t size, size_t nmemb, void* stream) {
  tmTaskletZone zone(2, "VellNetworkStream::WriteHeaderCallback");
  static_cast<VellNetworkStream*>(stream)->ParseHeaderData(ptr, size * nmemb);
  return size * nmemb;
}

void VellNetworkStream::ParseHeaderData(const char* bytes, size_t count) {
  std::lock_guard lock(m_dataMutex);
  m_headers.append(bytes, count);
  std::string value;
  int32_t length = 0;
  if (!m_sizeKnown && VellFindHeaderValue(m_headers, "Content-Length", value) &&
      VellParseContentLength(value, length)) {
    m_size = length;
    m_sizeKnown = true;
    m_dataReady.notify_all();
  }
}

int VellNetworkStream::ProgressCallback(void* stream, int64_t, int64_t, int64_t, int64_t) {
  auto* self = static_cast<VellNetworkStream*>(stream);
  if (self->m_state != kTransferring) return 1;
  return VellRemoteStream::IsStalled(self->m_lastReceive) ? 1 : 0;
}

int32_t VellNetworkStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  // The bytes are copied out as they arrive, alongside the transfer, and outside the data lock:
  // bytes below m_received never change. Under the lock a piece's blocks are looked up, and the
  // read position moves past the piece copied before.
  constexpr int32_t kBlocksPerPiece = 16;
  // A reader that has caught up waits for this much more (or the rest it wants, or the end):
  // each wake-up costs system calls on both threads.
  constexpr int32_t kWakeAfter = 1 << 20;
  {
    std::lock_guard lock(m_dataMutex);
    ++m_readers;
  }
  struct ReaderDone {
    VellNetworkStream& stream;
    ~ReaderDone() {
      std::lock_guard lock(stream.m_dataMutex);
      --stream.m_readers;
      stream.m_dataReady.notify_all();
    }
  } leaving{*this};
  char* out = static_cast<char*>(buffer);
  int32_t copied = 0;
  int32_t unaccounted = 0;  // copied, not yet past the read position
  const auto advance = [&] {
    m_readPos += unaccounted;
    m_readOffset = m_readPos % kBlockSize;
    unaccounted = 0;
  };
  for (;;) {
    char* blocks[kBlocksPerPiece];
    int32_t offset = 0;
    const auto needed = [&] {
      return int64_t{m_readPos} + unaccounted + std::min(count - copied, kWakeAfter);
    };
    const int32_t piece = WhenReady(
        [&] { return copied == count || m_state != kTransferring || m_received >= needed(); },
        [&] {
          advance();
          const int32_t wanted = std::min(count - copied, m_received - m_readPos);
          const int32_t part = std::min(wanted, kBlocksPerPiece * kBlockSize - m_readOffset);
          if (part <= 0) return 0;
          offset = m_readOffset;
          const size_t first = static_cast<size_t>(m_readPos / kBlockSize);
          std::copy_n(m_data.begin() + static_cast<std::ptrdiff_t>(first),
                      (offset + part - 1) / kBlockSize + 1, blocks);
          return part;
        },
        needed);
    if (piece == 0) break;
    for (int32_t done = 0, block = 0; done < piece; ++block, offset = 0) {
      const int32_t part = std::min(piece - done, kBlockSize - offset);
      PlatformCopyBytes(out + copied + done, blocks[block] + offset, static_cast<size_t>(part));
      done += part;
    }
    copied += piece;
    unaccounted = piece;
  }
  return copied;
}

int32_t VellNetworkStream::Write(const void*, int32_t) {
  return -1;
}

int32_t VellNetworkStream::Seek(int32_t offset, int32_t origin) {
  if (origin != 0 && origin != 1) return -1;
  const int64_t target = (origin == 0 ? 0 : int64_t{GetPosition()}) + offset;
  if (target < 0) return -1;
  return WhenReady([&] { return m_state != kTransferring || m_received >= target; },
                   [&] {
                     const bool pastEnd = target > m_received;
                     m_readPos = pastEnd ? m_received : static_cast<int32_t>(target);
                     m_readOffset = m_readPos % kBlockSize;
                     return pastEnd ? -1 : m_readPos;
                   },
                   [&] { return target; });
}

int32_t VellNetworkStream::GetPosition() {
  std::lock_guard lock(m_dataMutex);
  return m_readPos;
}

int32_t VellNetworkStream::GetSize() {
  // A closed stream has nothing to wait for: its size is 0.
  return WhenReady([&] { return m_sizeKnown || m_state == kClosed; }, [&] { return m_size; },
                   [] { return kNoBytesNeeded; });
}

void VellNetworkStream::FreeBlocks() {
  GiveBackBlocks(m_data);
}

void VellNetworkStream::Close() {
  if (m_state == kClosed) return;
  {
    std::lock_guard lock(m_dataMutex);
    m_state = kFinished;  // the progress callback stops a running transfer
    m_dataReady.notify_all();
  }
  if (VeResMan && m_callId != 0) {
    VellGilRelease unlocked;
    VeResMan->CancelFromQueue(VELL_QUEUE_BACKGROUND, m_callId);
  }
  std::unique_lock lock(m_dataMutex);
  // A Read on another thread may be copying from the blocks outside the lock.
  m_dataReady.wait(lock, [this] { return m_readers == 0; });
  m_callId = 0;
  m_url.clear();
  m_readOffset = m_writeOffset = 0;
  FreeBlocks();
  m_readPos = m_size = m_received = 0;
  m_wakeAt = kNoBytesNeeded;
  m_sizeKnown = false;
  m_headers.clear();
  m_state = kClosed;
}

PyObject* VellNetworkStream::PyInit(const std::string& url) {
  Open(url);
  Py_RETURN_NONE;
}

PyObject* VellNetworkStream::PyRead(PyObject* self, PyObject* args) {
  VellNetworkStream* stream = SelfOf(self);
  if (!stream || !VellCheckArgumentCount(args, 1, 1)) return nullptr;
  const bool counted = PyTuple_GET_SIZE(args) == 1;
  int32_t count = 0;
  if (counted && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), count, 0)) return nullptr;
  if (stream->m_state == kClosed) return Raise(kErrorValue, kClosedFile);
  // Straight into the result: one pass over the bytes. It is sized once the headers are in by
  // what is known to come, up to a bound (the size a server announces is outside input), else
  // grown as the bytes arrive; a large count costs only what is there.
  static constexpr int64_t kPiece = 64 * 1024;
  static constexpr int64_t kLargestUpFront = int64_t{64} << 20;
  const int64_t want = counted ? std::max(count, 0) : INT32_MAX;
  const auto sizeFor = [want](int64_t got, int64_t known) {
    const int64_t more =
        known >= 0 ? std::min(known, std::max(got, kLargestUpFront)) : std::max(got, kPiece);
    return std::min(want, got + more);
  };
  int64_t got = 0;
  PyObject* bytes = NewResult(want > 0 ? sizeFor(got, stream->WaitForKnownBytesLeft()) : 0);
  while (bytes) {
    const int64_t room = PyBytes_GET_SIZE(bytes) - got;
    int32_t read = 0;
    if (room > 0) {
      // Nobody else sees the new bytes object: it fills without the interpreter lock.
      VellGilRelease unlocked;
      read = stream->Read(PyBytes_AS_STRING(bytes) + got, static_cast<int32_t>(room));
    }
    got += std::max(read, 0);
    // Read returns short only at the end of the data.
    const int64_t known = stream->KnownBytesLeft();
    if (read < room || got >= want || known == 0) break;
    _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(sizeFor(got, known)));
  }
  if (!bytes) return nullptr;
  if (got < PyBytes_GET_SIZE(bytes) && _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(got)) < 0)
    return nullptr;
  if (!(counted && count == 0) && stream->m_state == kFinished && stream->m_result != 0) {
    Py_DECREF(bytes);
    return Raise(kErrorIO, "");
  }
  return bytes;
}

int64_t VellNetworkStream::KnownBytesLeft() {
  std::lock_guard lock(m_dataMutex);
  return KnownBytesLeftLocked();
}

int64_t VellNetworkStream::KnownBytesLeftLocked() const {
  if (m_state != kTransferring) return std::max(m_received - m_readPos, 0);
  return m_sizeKnown ? std::max(int64_t{m_size} - m_readPos, int64_t{0}) : -1;
}

int64_t VellNetworkStream::WaitForKnownBytesLeft() {
  // The headers come before the body: this waits no longer than the first byte would.
  return WhenReady(
      [&] { return m_sizeKnown || m_state != kTransferring || m_received > m_readPos; },
      [&] { return KnownBytesLeftLocked(); }, [&] { return int64_t{m_readPos} + 1; });
}

PyObject* VellNetworkStream::PyClose() {
  Close();
  Py_RETURN_NONE;
}

PyObject* VellNetworkStream::PyTell() {
  if (m_state == kClosed) return Raise(kErrorValue, kClosedFile);
  return PyLong_FromLong(GetPosition());
}

PyObject* VellNetworkStream::PyGetSize(PyObject* self) {
  VellNetworkStream* stream = SelfOf(self);
  if (!stream) return nullptr;
  return PyLong_FromLong(stream->GetSize());
}
