// The remote stream: one URL downloaded into memory by a single blocking Open, then served as
// a read-only stream. Easy handles come from a process-wide pool, most recently used first, so
// that connections to a server are reused; the proxy settings and the two thresholds are
// process-wide too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IVellStream.h"
#include "VellClass.h"

using CURL = void;

class VellRemoteStream : public IVellStream {
  VELL_CLASS(VellRemoteStream, IVellStream)

 public:
  VellRemoteStream();
  virtual ~VellRemoteStream();

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int32_t Seek(int32_t offset, int32_t origin) override;
  int32_t GetPosition() override { return m_readPos; }
  int32_t GetSize() override { return m_dataSize; }
  bool LockData(void** data, int32_t sizeHint) override;
  bool UnlockData() override { return true; }

  // Downloads url (expectedSize <= 0: not given; wideUrl, or null, names it in log lines).
  // True when the body is in memory; on false the stream is empty and may be opened again.
  bool Open(const std::string& url, int32_t expectedSize, const wchar_t* wideUrl);
  // The received bytes' digest text equals md5Hex byte for byte.
  bool VerifyContents(const std::string& md5Hex);
  void SetFullHeaderLogging(bool enabled) { m_fullHeaderLogging = enabled; }
  // The received bytes (null when there are none), shared with another thread that stores them:
  // they stay valid when the stream goes. They never change from then on.
  std::shared_ptr<const char> ShareData();

  // Seconds; 0 or less disables the slow-transfer warning / the stall abort.
  static double GetWarningThreshold();
  static void SetWarningThreshold(double seconds);
  static double GetAbortThreshold();
  static void SetAbortThreshold(double seconds);
  // The lowest average rate, bytes a second, over a window of seconds; a slower transfer fails.
  // 0 or less for either disables it.
  static int32_t GetLowestRate();
  static void SetLowestRate(int32_t bytesPerSecond);
  static double GetLowestRateWindow();
  static void SetLowestRateWindow(double seconds);

  // The proxy options of a handle for one URL, from the process's proxy settings.
  static void GetProxySettings(const std::string& url, CURL* handle);
  // The server of a proxy list for a URL: the whole list without '='; else the entry of the
  // URL's scheme ("scheme=server;..."), empty when there is none.
  static std::string ConvertProxySettingToServer(const std::string& proxyList,
                                                 const std::string& url);
  // The connection time limit that follows the stall threshold (none when it is 0), and the
  // lowest transfer rate over its window.
  static void ApplyTransferLimits(CURL* handle);
  // No chunk since the stamp for longer than the stall threshold allows.
  static bool IsStalled(uint64_t lastReceive);
  // The process's libcurl set-up, once.
  static void InitializeCurl();

 private:
  static size_t WriteMemoryCallback(char* ptr, size_t size, size_t nmemb, void* stream);
  static size_t WriteHeaderCallback(char* ptr, size_t size, size_t nmemb, void* stream);
  static int ProgressCallback(void* stream, int64_t downloadTotal, int64_t downloaded,
                              int64_t uploadTotal, int64_t uploaded);
  size_t ReceiveData(const char* bytes, size_t count);
  CURL* PrepareConnection(const std::string& url);
  // The header summary for log lines: the X-Cache header, or all headers when asked.
  std::string ComposeHeaderInfo() const;
  void LogTransfer(CURL* handle, const std::string& wideUrl, const std::string& url);
  void Clear();

  char* m_data = nullptr;
  std::shared_ptr<const char> m_shared;  // m_data once shared: freed with its last holder
  int32_t m_readPos = 0;
  uint64_t m_lastReceive = 0;  // timestamp of the last chunk, or of the transfer's start
  int32_t m_dataSize = 0;
  int32_t m_capacity = 0;
  int32_t m_expectedSize = 0;  // of the current transfer; 0 or less: not given
  bool m_overran = false;      // the body went past the expected size
  std::string m_headers;
  bool m_fullHeaderLogging = false;
};

// Log lines never show secrets: a URL's user and password, Set-Cookie and Authorization values.
std::string VellRedactUrl(const std::string& url);
std::string VellRedactHeaders(const std::string& headers);
// The value of the first header of that name (matched without regard to case) in raw header
// text, up to its line feed; false when there is none.
bool VellFindHeaderValue(const std::string& headers, const char* name, std::string& value);
// A Content-Length value: its leading decimal digits, when they fit 32 bits (else unknown).
bool VellParseContentLength(const std::string& value, int32_t& length);
