// The network stream: a URL downloaded on a worker of the background queue while scripts read
// the bytes as they arrive. The bytes stay in fixed 16 KiB blocks for the stream's life, so a
// reader copies out of one block while later ones fill, and can seek back.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "IVellStream.h"
#include "VellClass.h"

class VellNetworkStream : public IVellStream {
  VELL_CLASS(VellNetworkStream, IVellStream)

 public:
  static constexpr int32_t kBlockSize = 16384;
  enum State : int32_t { kClosed = 0, kTransferring = 1, kFinished = 2 };

  virtual ~VellNetworkStream();

  // Blocks until count bytes are there or no more will come.
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // Origins 0 and 1 only; a target past the end of a finished transfer goes to the end (-1).
  int32_t Seek(int32_t offset, int32_t origin) override;
  int32_t GetPosition() override;
  // Blocks until the size is known: a Content-Length header, or the end of the transfer.
  int32_t GetSize() override;
  bool LockData(void**, int32_t) override { return false; }
  bool UnlockData() override { return false; }

  void Open(const std::string& url);
  // Stops the transfer and forgets every byte.
  void Close();

  // The Python surface.
  PyObject* PyInit(const std::string& url);
  static PyObject* PyRead(PyObject* self, PyObject* args);
  PyObject* PyClose();
  PyObject* PyTell();
  static PyObject* PyGetSize(PyObject* self);

 private:
  static void RunTransfer(void* stream);
  static size_t WriteMemoryCallback(char* ptr, size_t size, size_t nmemb, void* stream);
  static size_t WriteHeaderCallback(char* ptr, size_t size, size_t nmemb, void* stream);
  static int ProgressCallback(void* stream, int64_t, int64_t, int64_t, int64_t);
  bool AppendData(const char* bytes, size_t count);
  void ParseHeaderData(const char* bytes, size_t count);
  void Transfer();
  // then(lock) once ready() holds under the data lock. A wait lets go of the interpreter lock
  // for its whole length, and takes it back only after the data lock: a thread holding the
  // interpreter lock never waits for the data lock while this one waits for it. needed() is
  // the count of received bytes that can make ready() hold: arriving bytes wake the waiters
  // only once it is reached (the end of the transfer, the size and Close always wake them).
  template <class Ready, class Then, class Needed>
  auto WhenReady(Ready ready, Then then, Needed needed);
  // Bytes still to come after the read position when that is known (else -1).
  int64_t KnownBytesLeft();
  int64_t KnownBytesLeftLocked() const;
  // KnownBytesLeft once the size is known, a byte is there or the transfer has ended.
  int64_t WaitForKnownBytesLeft();
  void FreeBlocks();

  std::string m_url;
  int32_t m_readOffset = 0;
  int32_t m_writeOffset = 0;
  std::vector<char*> m_data;
  int32_t m_readPos = 0;
  int32_t m_size = 0;
  int32_t m_received = 0;
  bool m_sizeKnown = false;
  std::mutex m_dataMutex;
  std::condition_variable m_dataReady;
  int32_t m_readers = 0;  // Reads copying outside the lock: Close waits them out
  static constexpr int64_t kNoBytesNeeded = INT64_MAX;
  int64_t m_wakeAt = kNoBytesNeeded;  // the least m_received that a waiter needs
  std::atomic<int32_t> m_callId{0};
  std::atomic<int32_t> m_state{kClosed};
  std::string m_headers;
  std::atomic<int32_t> m_result{0};
  std::atomic<uint64_t> m_lastReceive{0};  // the stall clock
};
