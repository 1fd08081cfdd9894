// What remote files parse from outside: any bytes as a file index (then every directory the
// index made is listed), and as response headers (lengths, the X-Cache value, redaction).
#include <cstddef>
#include <cstdint>
#include <string>

#include "streams/RemoteFileCache.h"
#include "streams/VellRemoteStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  RootNoLockWR<RemoteFileCache, VellEmptyWeakAdapter> cache;
  cache.ParseFileIndex(text.data(), text.size());
  std::vector<std::string> names;
  if (cache.ListDir(L"res:/", names).empty()) {
    for (const std::string& name : names) {
      std::vector<std::string> below;
      cache.ListDir(L"res:/" + std::wstring(name.begin(), name.end()), below);
    }
  }
  std::string value;
  int32_t length = 0;
  if (VellFindHeaderValue(text, "Content-Length", value)) VellParseContentLength(value, length);
  VellFindHeaderValue(text, "X-Cache", value);
  const std::string redacted = VellRedactHeaders(text);
  if (redacted.find("Set-Cookie: s") != std::string::npos &&
      text.find("Set-Cookie: s") == std::string::npos)
    __builtin_trap();
  VellRedactUrl(text);
  return 0;
}
