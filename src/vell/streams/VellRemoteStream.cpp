// The remote stream, its connection pool and the process's proxy settings.
#include "streams/VellRemoteStream.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "IVellPaths.h"
#include "IVellResMan.h"
#include "PlatformFile.h"
#include "PlatformMemory.h"
#include "ZORMemory.h"
#include "ZorFile.h"
#include "ZorLog.h"
#include "ZorMutex.h"
#include "ZorStatisticsEntry.h"
#include "ZorTime.h"
#include "diagnostics/TaskletZones.h"
#include "os/VellLogChannels.h"
#include "python/VellModuleRegistry.h"
#include "streams/VellGilRelease.h"
#include "streams/VellMD5.h"

// Downloads one URL into a heap block with libcurl, then serves that block as a read-only stream.
// Open borrows an easy handle from a process-wide pool, points its callbacks at the stream and
// blocks in curl_easy_perform; meanwhile the callbacks append body bytes and header lines and
// watch for a stall. Open then logs the outcome and gives the handle back. Read, Seek, LockData
// and ShareData work on the finished block, so they belong after a successful Open. A stream's
// members have no lock; the pool has a mutex, and the limits are atomics.
VELL_DEFINE_CLASS(VellRemoteStream, "vell", "VellRemoteStream", "") {
  c.Interface<IVellStream>();
}

namespace {

using VellRemoteStreamObject = RootRefLockWR<VellRemoteStream>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellRemoteStreamObject, 0));

ZorLogChannel_t s_channel("vell", "RemoteStream");

ZorStaticStatisticsEntry s_bytesDownloaded("Vell/VellRemoteStream/BytesDownloaded", false,
                                           ZorStatisticsType_t::counterHigh,
                                           "Number of bytes downloaded from remote server");
ZorStaticStatisticsEntry s_pretransferTime("Vell/VellRemoteStream/PretransferTime", false,
                                           ZorStatisticsType_t::time, "");
ZorStaticStatisticsEntry s_downloadTime("Vell/VellRemoteStream/DownloadTime", false,
                                        ZorStatisticsType_t::time, "");

// Atomics, because a setter may run while other threads download. Each value stands alone, so
// relaxed order is enough. IsStalled loads the abort threshold at every progress call, so a change
// there reaches running transfers; the connect and lowest-rate limits are copied into the handle
// and change only with the next ApplyTransferLimits.
std::atomic<double> s_warningThreshold{3.0};
std::atomic<double> s_abortThreshold{30.0};
// A transfer slower than this over the whole window fails: far below any real line, so only a
// server that drips its bytes is cut.
std::atomic<int32_t> s_lowestRate{100};
std::atomic<double> s_lowestRateWindow{60.0};

// Redirects stay on the web and end: a loop stops at the cap.
constexpr long kMostRedirects = 10;

// A body of unknown size is reserved up to this much at once, then grown geometrically: the
// size that a server or an index promises is outside input.
constexpr int64_t kLargestUpFront = int64_t{64} << 20;

// Idle easy handles, most recently used last. Handles live until the process ends, so the pool
// is never destroyed (nothing may outlive it at exit).
class Connectionmanager {
 public:
  CURL* AcquireConnection();
  void ReleaseConnection(CURL* handle);

 private:
  // Guards m_idle only. A handle taken from the list belongs to its borrower until
  // ReleaseConnection, because libcurl does not allow two threads to use one easy handle at once.
  ZorMutex m_mutex{"Connectionmanager", "m_mutex"};
  std::vector<CURL*> m_idle;
};

Connectionmanager& Pool() {
  static Connectionmanager* const s_pool = new Connectionmanager;
  return *s_pool;
}

// The certificate bundle beside the executable when there is one, else the system's.
std::string CertificateBundle() {
  // An empty result makes AcquireConnection leave CURLOPT_CAINFO alone, so libcurl keeps its
  // default certificates.
  if (!VePaths) return {};
  const std::wstring path = VePaths->ResolvePath(L"bin://cacert.pem");
  return ZorIsPathExistingFile(path) ? PlatformWideToNative(path) : std::string();
}

// The handle released last is handed out first, as its kept connection is the likeliest to be
// still open. The options below are set once for the life of a handle, since nothing resets it;
// whatever differs between transfers belongs in PrepareConnection.
CURL* Connectionmanager::AcquireConnection() {
  ZorMutexScoped lock(m_mutex);
  if (!m_idle.empty()) {
    CURL* handle = m_idle.back();
    m_idle.pop_back();
    return handle;
  }
  // Reached only when no handle is idle, so the pool grows to the largest number of downloads that
  // ever ran at once.
  CURL* handle = curl_easy_init();
  if (!handle) return nullptr;
  // Turns an HTTP status of 400 or more into a failed transfer; without it the server's error page
  // would be kept as the file.
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMostRedirects);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl unpacks gzip before it calls the write callback, so ReceiveData counts unpacked bytes
  // and holds those against the expected size.
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Progress calls are off by default in libcurl. Without this line ProgressCallback would not run
  // and a silent server would not trip the stall check.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  // Larger receive pieces than libcurl's 16 KiB: fewer calls for a large body.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
  const std::string bundle = CertificateBundle();
  if (!bundle.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, bundle.c_str());
  return handle;
}

// The handle keeps its connections and also its old URL and callback pointers; PrepareConnection
// overwrites those before the next transfer. The caller must be done with it, curl_easy_getinfo
// included, because another thread can take it at once.
void Connectionmanager::ReleaseConnection(CURL* handle) {
  ZorMutexScoped lock(m_mutex);
  m_idle.push_back(handle);
}

// The per-user proxy list and bypass list, read once per process from the environment.
struct ProxyConfiguration {
  std::string proxyList;
  std::string bypassList;  // ',' separated, as libcurl wants it
};

// The static is filled on the first call, under the language's guarantee that one thread does it
// while others wait. Later changes to the environment have no effect.
const ProxyConfiguration& Proxies() {
  static const ProxyConfiguration s_proxies = [] {
    ProxyConfiguration proxies;
    if (const char* list = std::getenv("VELL_PROXY")) proxies.proxyList = list;
    if (const char* bypass = std::getenv("VELL_PROXY_BYPASS")) proxies.bypassList = bypass;
    std::replace(proxies.bypassList.begin(), proxies.bypassList.end(), ';', ',');
    return proxies;
  }();
  return s_proxies;
}

double SecondsSince(uint64_t stamp) {
  // A frequency of 0 yields 0 seconds instead of a division by zero, and IsStalled then reports no
  // stall.
  const uint64_t frequency = ZorGetTimestampFrequency();
  return frequency ? static_cast<double>(ZorGetTimestamp() - stamp) / static_cast<double>(frequency)
                   : 0.0;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t';
}

// Works on ASCII letters only and ignores the C locale, so header names compare the same
// everywhere.
char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

// The header lines whose values are secrets.
constexpr const char* kSecretHeaders[] = {
    "Set-Cookie:", "Authorization:", "Proxy-Authorization:", "Cookie:"};

}  // namespace

std::string VellRedactUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***@" + url.substr(at + 1);
}

// Copies the text line by line and replaces the value of each line whose name is in
// kSecretHeaders: "set-cookie: a=b\r\n" becomes "Set-Cookie: ***\r\n", with the name spelled as in
// the table. A last line without a line feed is handled too.
std::string VellRedactHeaders(const std::string& headers) {
  std::string out;
  out.reserve(headers.size());
  for (size_t start = 0; start < headers.size();) {
    size_t end = headers.find('\n', start);
    end = end == std::string::npos ? headers.size() : end + 1;
    const std::string_view line(headers.data() + start, end - start);
    const auto secret =
        std::find_if(std::begin(kSecretHeaders), std::end(kSecretHeaders),
                     [&](const char* name) { return StartsWithNoCase(line, name); });
    if (secret == std::end(kSecretHeaders)) {
      out.append(line);
    } else {
      out.append(*secret).append(" ***");
      // The original line ending is put back, so the next header stays on its own line. A line is
      // at least one character long here, which makes back() valid.
      if (line.back() == '\n')
        out.append(line.size() > 1 && line[line.size() - 2] == '\r' ? "\r\n" : "\n");
    }
    start = end;
  }
  return out;
}

bool VellFindHeaderValue(const std::string& headers, const char* name, std::string& value) {
  const std::string_view key(name);
  for (size_t start = 0; start < headers.size();) {
    size_t end = headers.find('\n', start);
    if (end == std::string::npos) end = headers.size();
    const std::string_view line(headers.data() + start, end - start);
    // The size test comes first, so both index reads stay inside the line. Requiring the colon
    // right after the name keeps "X-Cache-Lookup: x" from matching "X-Cache". From "X-Cache:
    // HIT\r\n" the value is "HIT\r", and "X-Cache: " gives an empty value with a true result.
    if (line.size() > key.size() + 1 && StartsWithNoCase(line, key) && line[key.size()] == ':' &&
        line[key.size() + 1] == ' ') {
      value.assign(line.substr(key.size() + 2));
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool VellParseContentLength(const std::string& value, int32_t& length) {
  size_t i = 0;
  while (i < value.size() && IsAsciiSpace(value[i])) ++i;
  uint64_t parsed = 0;
  // Parsing into 64 bits lets a number too big for int32_t be seen and refused: "3000000000"
  // parses but fails the INT32_MAX test. " 123\r" gives 123, as parsing stops at the first
  // non-digit, while "-5" and an empty text fail. On failure length is left unchanged.
  const auto [end, error] = std::from_chars(value.data() + i, value.data() + value.size(), parsed);
  if (error != std::errc() || end == value.data() + i || parsed > INT32_MAX) return false;
  length = static_cast<int32_t>(parsed);
  return true;
}

VellRemoteStream::VellRemoteStream() {
  // Every stream passes through here, so libcurl's global set-up has been attempted before Open
  // can ask the pool for a handle.
  InitializeCurl();
}

VellRemoteStream::~VellRemoteStream() {
  Clear();
}

void VellRemoteStream::InitializeCurl() {
  // A function-local static runs curl_global_init once even when several threads construct streams
  // together. A failed attempt is not repeated.
  static const bool s_initialized = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  (void)s_initialized;
}

// The block has one owner at a time: m_shared after ShareData, this stream before it. Dropping
// m_shared gives up only the stream's hold, so other holders keep the bytes; freeing m_data as
// well would free the block twice. Headers and the expected size are not touched.
void VellRemoteStream::Clear() {
  if (m_shared)
    m_shared.reset();
  else
    ZORFreeWithTracking(m_data);
  m_data = nullptr;
  m_readPos = 0;
  m_dataSize = 0;
  m_capacity = 0;
}

double VellRemoteStream::GetWarningThreshold() {
  return s_warningThreshold.load(std::memory_order_relaxed);
}
void VellRemoteStream::SetWarningThreshold(double seconds) {
  s_warningThreshold.store(seconds, std::memory_order_relaxed);
}
double VellRemoteStream::GetAbortThreshold() {
  return s_abortThreshold.load(std::memory_order_relaxed);
}
void VellRemoteStream::SetAbortThreshold(double seconds) {
  s_abortThreshold.store(seconds, std::memory_order_relaxed);
}
int32_t VellRemoteStream::GetLowestRate() {
  return s_lowestRate.load(std::memory_order_relaxed);
}
void VellRemoteStream::SetLowestRate(int32_t bytesPerSecond) {
  s_lowestRate.store(bytesPerSecond, std::memory_order_relaxed);
}
double VellRemoteStream::GetLowestRateWindow() {
  return s_lowestRateWindow.load(std::memory_order_relaxed);
}
void VellRemoteStream::SetLowestRateWindow(double seconds) {
  s_lowestRateWindow.store(seconds, std::memory_order_relaxed);
}

int32_t VellRemoteStream::Read(void* buffer, int32_t count) {
  tmTaskletZone zone(2, "VellRemoteStream::Read");
  // A count of -1 asks for everything that is left, and anything lower is an error. With 100 bytes
  // and the position at 90, a count of 50 copies 10 and the next call returns 0.
  if (count < -1) return -1;
  const int32_t left = m_dataSize - m_readPos;
  const int32_t copied = count == -1 ? left : std::min(count, left);
  if (copied <= 0) return 0;
  // Letting go of the interpreter lock costs more than copying a small piece.
  constexpr int32_t kReleaseFrom = 1 << 20;
  if (copied >= kReleaseFrom) {
    VellGilRelease unlocked;
    std::memcpy(buffer, m_data + m_readPos, static_cast<size_t>(copied));
  } else {
    std::memcpy(buffer, m_data + m_readPos, static_cast<size_t>(copied));
  }
  m_readPos += copied;
  return copied;
}

int32_t VellRemoteStream::Write(const void*, int32_t) {
  return -1;
}

// Returns 1 or -1, not the new position. Origin 0 counts from the start, 1 from the current
// position, and any other value backwards from the end: with 100 bytes, an offset of 10 from the
// end lands on 90. The sum is made in 64 bits so that a large offset cannot overflow. A target
// past the end fails but still moves the position to the end.
int32_t VellRemoteStream::Seek(int32_t offset, int32_t origin) {
  tmTaskletZone zone(2, "VellRemoteStream::Seek");
  const int64_t base = origin == 0 ? 0 : origin == 1 ? m_readPos : m_dataSize;
  const int64_t target = origin == 0 || origin == 1 ? base + offset : base - offset;
  if (target > m_dataSize) {
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, "Seeking past EOF");
    m_readPos = m_dataSize;
    return -1;
  }
  if (target < 0) return -1;  // positions run from 0; the position stays
  m_readPos = static_cast<int32_t>(target);
  return 1;
}

// A sizeHint of 0 accepts any size; any other must equal the body size exactly. An empty body
// cannot be locked. The pointer is the stream's own block, not a copy, and the stream's next Open
// or its destruction ends its hold on that block.
bool VellRemoteStream::LockData(void** data, int32_t sizeHint) {
  tmTaskletZone zone(2, "VellRemoteStream::LockData");
  if (!m_data || m_dataSize == 0 || (sizeHint != 0 && sizeHint != m_dataSize)) return false;
  if (data) *data = m_data;
  return true;
}

bool VellRemoteStream::VerifyContents(const std::string& md5Hex) {
  tmTaskletZone zone(2, "VellRemoteStream::VerifyContents");
  // An empty body has no block, and the digest of nothing.
  return VellMd5Hex(m_data ? m_data : "", static_cast<size_t>(m_dataSize)) == md5Hex;
}

// The first call hands the freeing of the block to the shared pointer's deleter, and later calls
// return the same pointer. m_data stays set, so Read and LockData go on working. Open calls Clear
// first, so a new download gets a new block and does not write into the shared one.
std::shared_ptr<const char> VellRemoteStream::ShareData() {
  if (!m_shared && m_data)
    m_shared.reset(m_data, [](const char* data) { ZORFreeWithTracking(const_cast<char*>(data)); });
  return m_shared;
}

// libcurl compares the returned count with the count it delivered; any other value ends the
// transfer with a write error. That is how ReceiveData stops a download by returning 0.
size_t VellRemoteStream::WriteMemoryCallback(char* ptr, size_t size, size_t nmemb, void* stream) {
  tmTaskletZone zone(2, "VellRemoteStream::WriteMemoryCallback");
  return static_cast<VellRemoteStream*>(stream)->ReceiveData(ptr, size * nmemb);
}

// Appends raw header lines, status lines and those of redirects included. The text is not
// NUL-terminated, hence the explicit length. Open empties m_headers before each transfer.
size_t VellRemoteStream::WriteHeaderCallback(char* ptr, size_t size, size_t nmemb, void* stream) {
  tmTaskletZone zone(2, "VellRemoteStream::WriteHeaderCallback");
  static_cast<VellRemoteStream*>(stream)->m_headers.append(ptr, size * nmemb);
  return size * nmemb;
}

bool VellRemoteStream::IsStalled(uint64_t lastReceive) {
  const double threshold = GetAbortThreshold();
  return threshold > 0 && SecondsSince(lastReceive) > threshold;
}

// Pooled handles keep old options, so each limit is written every time, also when it is off. A
// threshold of 30 seconds becomes 30000 ms. A tiny one such as 0.0005 is raised to 1 ms, because 0
// would select libcurl's default instead of a short limit.
void VellRemoteStream::ApplyTransferLimits(CURL* handle) {
  const double threshold = GetAbortThreshold();
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   threshold > 0 ? static_cast<long>(std::max(1.0, threshold * 1000.0)) : 0L);
  // libcurl counts the window in whole seconds; either value at 0 or less turns the check off.
  const int32_t rate = GetLowestRate();
  const double window = GetLowestRateWindow();
  const bool limited = rate > 0 && window > 0;
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limited ? static_cast<long>(rate) : 0L);
  // Rounding up turns a window of 0.2 seconds into 1, where plain truncation would give 0 and
  // switch the check off. The upper bound keeps the value within a 32-bit long.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   limited ? static_cast<long>(std::clamp(std::ceil(window), 1.0, 1e9)) : 0L);
}

// A non-zero result makes libcurl abort the transfer. libcurl keeps calling this while no data
// arrives, which is when the stall check matters.
int VellRemoteStream::ProgressCallback(void* stream, int64_t, int64_t, int64_t, int64_t) {
  return IsStalled(static_cast<VellRemoteStream*>(stream)->m_lastReceive) ? 1 : 0;
}

size_t VellRemoteStream::ReceiveData(const char* bytes, size_t count) {
  tmTaskletZone zone(2, "VellRemoteStream::ReceiveData");
  // Each chunk restarts the stall clock, so a long download is not cut as long as pieces keep
  // coming. A server that sends tiny pieces is left to the lowest-rate limit.
  m_lastReceive = ZorGetTimestamp();
  const int64_t newSize = int64_t{m_dataSize} + static_cast<int64_t>(count);
  if (newSize > INT32_MAX) return 0;  // sizes are 32-bit: the transfer fails
  // A body beyond the size it was promised is not the file: the first chunk past it ends the
  // transfer, so neither a server nor an inflating body can fill memory.
  if (m_expectedSize > 0 && newSize > m_expectedSize) {
    m_overran = true;
    return 0;
  }
  if (newSize > m_capacity) {
    // At least doubling keeps the number of reallocations small for a body of unknown size. With
    // 512 KiB chunks the capacity goes 512 KiB, 1 MiB, 2 MiB: the third chunk needs 1.5 MiB and
    // doubling wins. The cap keeps the value within int32_t.
    const int64_t grown =
        std::min<int64_t>(std::max<int64_t>(newSize, int64_t{m_capacity} * 2), INT32_MAX);
    void* larger = ZORReallocWithTracking(m_data, static_cast<size_t>(grown), "VellRemoteStream",
                                          "VellRemoteStream", __LINE__);
    // m_data still holds the old block here, so the Clear that follows in Open can free it.
    if (!larger) return 0;
    m_data = static_cast<char*>(larger);
    PlatformAdviseHugePages(m_data + m_dataSize, static_cast<size_t>(grown - m_dataSize));
    m_capacity = static_cast<int32_t>(grown);
  }
  std::memcpy(m_data + m_dataSize, bytes, count);
  m_dataSize = static_cast<int32_t>(newSize);
  return count;
}

// Sets what belongs to one transfer. The callbacks receive this as a raw pointer, so the stream
// must stay alive and in place until curl_easy_perform returns. libcurl copies the URL string.
// Null means no handle could be made, which Open treats as a failed transfer.
CURL* VellRemoteStream::PrepareConnection(const std::string& url) {
  tmTaskletZone zone(2, "VellRemoteStream::PrepareConnection");
  CURL* handle = Pool().AcquireConnection();
  if (!handle) return nullptr;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteMemoryCallback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &WriteHeaderCallback);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  // No endless wait for a connection nor a drip-fed body.
  ApplyTransferLimits(handle);
  GetProxySettings(url, handle);
  return handle;
}

// For "http=a:80;https=b:81" and an https URL the key is "https=", and the text after it up to the
// next ';' or the end gives "b:81". A URL without a colon uses the "http=" entry.
std::string VellRemoteStream::ConvertProxySettingToServer(const std::string& proxyList,
                                                          const std::string& url) {
  if (proxyList.find('=') == std::string::npos) return proxyList;
  const size_t colon = url.find(':');
  const std::string key = (colon == std::string::npos ? "http" : url.substr(0, colon)) + "=";
  const size_t found = proxyList.find(key);
  if (found == std::string::npos) return {};
  const size_t start = found + key.size();
  const size_t end = proxyList.find(';', start);
  return proxyList.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void VellRemoteStream::GetProxySettings(const std::string& url, CURL* handle) {
  const ProxyConfiguration& proxies = Proxies();
  if (proxies.proxyList.empty()) {
    // libcurl's own defaults, which follow http_proxy and no_proxy.
    curl_easy_setopt(handle, CURLOPT_PROXY, nullptr);
    // Null removes a value that the handle may already carry.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, nullptr);
    return;
  }
  const std::string server = ConvertProxySettingToServer(proxies.proxyList, url);
  if (server.empty()) return;
  // libcurl copies both strings, so the local server may go out of scope.
  curl_easy_setopt(handle, CURLOPT_PROXY, server.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, proxies.bypassList.c_str());
}

std::string VellRemoteStream::ComposeHeaderInfo() const {
  if (m_fullHeaderLogging) return "full headers: " + VellRedactHeaders(m_headers);
  // The value runs to the line feed; a carriage return before it stays.
  std::string value;
  const size_t firstLine = m_headers.find('\n');
  // The search starts after the status line, which is not a header. Text without a line feed
  // leaves nothing to search.
  const std::string afterStatus =
      firstLine == std::string::npos ? std::string() : m_headers.substr(firstLine + 1);
  return VellFindHeaderValue(afterStatus, "X-Cache", value) ? "X-Cache: " + value
                                                            : "no X-Cache header found";
}

// Must run before the handle returns to the pool, since the figures are read from it. Both URLs
// arrive already redacted by Open.
void VellRemoteStream::LogTransfer(CURL* handle, const std::string& wideUrl,
                                   const std::string& url) {
  curl_off_t size = 0, speed = 0, pretransfer = 0, total = 0;
  curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &size);
  curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &total);
  curl_easy_getinfo(handle, CURLINFO_SPEED_DOWNLOAD_T, &speed);
  s_bytesDownloaded.Add(static_cast<int32_t>(size));
  s_pretransferTime.Add(static_cast<int32_t>(pretransfer));  // microseconds, as stored
  s_downloadTime.Add(static_cast<int32_t>(total));
  const double totalSeconds = static_cast<double>(total) / 1e6;
  const double pretransferSeconds = static_cast<double>(pretransfer) / 1e6;
  const double threshold = GetWarningThreshold();
  // With the threshold at 3 seconds, a download of 3.2 seconds is logged as a warning with the
  // header summary, and one of 2.9 as plain information without it.
  const bool slow = threshold > 0 && totalSeconds > threshold;
  const std::string summary = slow ? ComposeHeaderInfo() : std::string();
  ZOR::LogFuncChannel(s_channel, slow ? ZOR::LOGTYPE_WARN : ZOR::LOGTYPE_INFO, 0,
                      "%s (%s): %g bytes, %g bytes/sec, %g sec pretransfer, %g sec total%s%s",
                      wideUrl.c_str(), url.c_str(), static_cast<double>(size),
                      static_cast<double>(speed), pretransferSeconds, totalSeconds,
                      slow ? "; " : "", summary.c_str());
}

bool VellRemoteStream::Open(const std::string& url, int32_t expectedSize, const wchar_t* wideUrl) {
  tmTaskletZone zone(2, "VellRemoteStream::Open");
  // The interpreter lock stays released until Open returns, so other Python threads run during the
  // download. The callbacks run inside curl_easy_perform under the same condition and must not
  // touch Python objects.
  VellGilRelease unlocked;
  ThreadStatusScope downloading(VELL_THREAD_DOWNLOADING);
  const std::string shownUrl = VellRedactUrl(url);
  const std::string shownWide = wideUrl ? VellRedactUrl(PlatformWideToNative(wideUrl)) : shownUrl;
  if (VeResMan && VeResMan->IsMainThread())
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0,
                        "VellRemoteStream::Open( %s ) on main thread", shownWide.c_str());
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Opening %s (%s), expected size %d bytes",
                      shownWide.c_str(), shownUrl.c_str(), expectedSize);
  Clear();
  m_expectedSize = expectedSize;
  m_overran = false;
  CURL* handle = PrepareConnection(url);
  // The block is reserved before the transfer to avoid regrowing. An expected 200 MiB reserves 64
  // MiB, and ReceiveData then grows it to 128 and 256 MiB as bytes really arrive. If the
  // allocation fails, the capacity stays 0 and ReceiveData tries again with the first chunk.
  if (expectedSize > 0) {
    const int64_t upFront = std::min<int64_t>(expectedSize, kLargestUpFront);
    m_data = static_cast<char*>(ZORMallocWithTracking(
        static_cast<size_t>(upFront), "VellRemoteStream/m_data", "VellRemoteStream", __LINE__));
    m_capacity = m_data ? static_cast<int32_t>(upFront) : 0;
    if (m_data) PlatformAdviseHugePages(m_data, static_cast<size_t>(upFront));
  }
  m_headers.clear();
  // Without this a reused stream would still hold the stamp of its previous transfer, and the
  // first progress call could abort the new one.
  m_lastReceive = ZorGetTimestamp();  // the stall clock runs from the start
  // This starting value sends a missing handle down the same failure path as a failed transfer.
  CURLcode result = CURLE_FAILED_INIT;
  if (handle) {
    tmTaskletZone performing(2, "VellRemoteStream::Open curl_easy_perform");
    result = curl_easy_perform(handle);
  }
  bool success = result == CURLE_OK;
  // libcurl reports a partial file when the connection closes before Content-Length is reached.
  // The caller's size takes precedence: if 500 bytes are expected and 500 arrived, a header that
  // claims 600 does not fail the download.
  if (result == CURLE_PARTIAL_FILE && expectedSize > 0 && m_dataSize == expectedSize) {
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0,
                        "curl_easy_perform() reported partial file download while downloaded "
                        "size is equal to expected size (%zu), Content-Length header for the "
                        "file reported size %f; %s",
                        static_cast<size_t>(m_dataSize), static_cast<double>(length),
                        ComposeHeaderInfo().c_str());
    success = true;
  } else if (!success) {
    // To libcurl an overrun is just a write error, so the real cause gets its own log line.
    if (m_overran)
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0,
                          "%s: the body is larger than the expected %d bytes", shownWide.c_str(),
                          expectedSize);
    // Stays 0 when no response came, for example after a failed connection.
    long code = 0;
    if (handle) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0,
                        "curl_easy_perform() failed: %s\nHTTP response code: %d\n%s",
                        curl_easy_strerror(result), static_cast<int32_t>(code),
                        ComposeHeaderInfo().c_str());
    // Frees the bytes received before the failure, so half a body cannot be read as the file.
    Clear();
  }
  if (success) {
    m_readPos = 0;
    LogTransfer(handle, shownWide, shownUrl);
  }
  // Failed transfers return their handle too. This comes after the last use of the handle in Open.
  if (handle) Pool().ReleaseConnection(handle);
  // A server that answers "error" in place of the file has failed, whatever its status.
  constexpr std::string_view kErrorBody = "error";
  // The body has no terminating NUL, so strnlen bounds the scan to the received bytes. The whole
  // text must match: "error\n" or a longer message counts as a file.
  if (success && m_data &&
      std::string_view(m_data, strnlen(m_data, static_cast<size_t>(m_dataSize))) == kErrorBody)
    return false;
  return success;
}
