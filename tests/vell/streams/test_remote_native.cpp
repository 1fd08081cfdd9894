// The pure parts of remote files: MD5 against RFC 1321, proxy lists, header values, index
// file names and sizes, log redaction.
#include <gtest/gtest.h>

#include <string>

#include "streams/RemoteFileCache.h"
#include "streams/VellMD5.h"
#include "streams/VellRemoteStream.h"

namespace {

// Calls the parts of remote files that need neither server nor disk, mostly by running tables of
// inputs against expected results. For MD5, this helper gives the one-shot digest in the order the
// class needs, Update, Finalize, then HexDigest, and the split tests compare piecewise updates
// with it. Its buffer holds 32 hex digits and the terminator. The index tests parse a small text
// into a cache object and then query that object.
std::string Digest(const std::string& data) {
  MD5 md5;
  md5.Update(data.data(), static_cast<uint32_t>(data.size()));
  md5.Finalize();
  char out[33];
  return md5.HexDigest(out);
}

TEST(Md5, KnownDigests) {
  // The lengths from 55 to 65 surround the padding step. MD5 adds one marker byte and eight length
  // bytes, so 55 bytes still fit one 64-byte block (55 + 1 + 8) while 56 need a second. The "a\0b"
  // row shows that the length decides, not a terminator.
  const struct {
    std::string data, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto& c : cases) EXPECT_EQ(Digest(c.data), c.digest) << c.data.size();
}

TEST(Md5, SplitsDoNotMatter) {
  std::string data;
  // Multiplying by an odd number gives 200 different byte values, so a block that is lost,
  // repeated or misplaced changes the digest.
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 7);
  const std::string whole = Digest(data);
  // Pieces of 1 and 63 leave a part-filled block between calls, 64 passes whole blocks straight
  // through, and 72 fills a block and carries a rest over in the same call.
  for (const uint32_t piece : {1u, 63u, 64u, 72u}) {
    MD5 md5;
    for (size_t at = 0; at < data.size(); at += piece)
      md5.Update(data.data() + at,
                 static_cast<uint32_t>(std::min<size_t>(piece, data.size() - at)));
    md5.Finalize();
    char out[33];
    EXPECT_EQ(md5.HexDigest(out), whole) << piece;
  }
}

TEST(Md5, EverySplitOfAMessage) {
  std::string data;
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 13 + 5);
  const std::string whole = Digest(data);
  // Both ends are included, so an empty first Update and an empty second one are covered too.
  for (size_t split = 0; split <= data.size(); ++split) {
    MD5 md5;
    md5.Update(data.data(), static_cast<uint32_t>(split));
    md5.Update(data.data() + split, static_cast<uint32_t>(data.size() - split));
    md5.Finalize();
    char out[33];
    EXPECT_EQ(md5.HexDigest(out), whole) << split;
  }
}

// Before Finalize, HexDigest writes an empty string over what the buffer held. Afterwards the
// digest is fixed: the later Update and the second Finalize change nothing, and the result is
// still that of "abc".
TEST(Md5, FinalizeOnceAndEmptyBefore) {
  MD5 md5;
  char out[33] = "x";
  EXPECT_STREQ(md5.HexDigest(out), "");
  md5.Update("abc", 3);
  md5.Finalize();
  md5.Update("more", 4);
  md5.Finalize();
  EXPECT_STREQ(md5.HexDigest(out), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(VellMd5Hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(RemoteStream, ProxyServerForUrl) {
  // An entry without a key serves both schemes, while keyed entries are picked by the scheme of
  // the URL, with an empty result when none fits. A URL without a scheme counts as http. Keys are
  // compared by case, so "HTTP=" does not serve an http URL.
  const struct {
    const char *list, *url, *server;
  } cases[] = {
      {"proxy:8080", "http://a/b", "proxy:8080"},
      {"proxy:8080", "https://a/b", "proxy:8080"},
      {"http=hp:80;https=sp:443", "https://a/b", "sp:443"},
      {"http=hp:80;https=sp:443", "http://a/b", "hp:80"},
      {"https=sp:443", "http://a/b", ""},
      {"http=hp:80", "no-scheme", "hp:80"},
      {"HTTP=hp:80", "http://a", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VellRemoteStream::ConvertProxySettingToServer(c.list, c.url), c.server)
        << c.list << " " << c.url;
}

TEST(RemoteStream, HeaderValuesAndLengths) {
  const std::string headers =
      "HTTP/1.1 200 OK\r\ncontent-length: 42\r\nX-CACHE: HIT\r\nSet-Cookie: s=1\r\n\r\n";
  std::string value;
  ASSERT_TRUE(VellFindHeaderValue(headers, "Content-Length", value));
  // Header names match in any case and the space after the colon is dropped, but the value runs up
  // to the line feed and keeps its carriage return. The length parser therefore has to accept
  // "42\r".
  EXPECT_EQ(value, "42\r");
  ASSERT_TRUE(VellFindHeaderValue(headers, "X-Cache", value));
  EXPECT_EQ(value, "HIT\r");
  EXPECT_FALSE(VellFindHeaderValue(headers, "Location", value));
  // The largest int32 value parses and one more is refused rather than clamped, unlike the index
  // sizes further down. Empty text is a failure, not a length of 0.
  const struct {
    const char* text;
    bool parsed;
    int32_t length;
  } lengths[] = {{"42\r", true, 42},
                 {"0", true, 0},
                 {"2147483647", true, 2147483647},
                 {"2147483648", false, 0},
                 {"99999999999999999999", false, 0},
                 {"x", false, 0},
                 {"", false, 0}};
  for (const auto& c : lengths) {
    int32_t length = 0;
    EXPECT_EQ(VellParseContentLength(c.text, length), c.parsed) << c.text;
    if (c.parsed) {
      EXPECT_EQ(length, c.length);
    }
  }
  // The cookie's value has to be gone from the log text while harmless headers stay readable.
  const std::string redacted = VellRedactHeaders(headers);
  EXPECT_EQ(redacted.find("s=1"), std::string::npos);
  EXPECT_NE(redacted.find("X-CACHE: HIT"), std::string::npos);
  // Only the user part in front of the host is masked; the "@" in "a@b" belongs to the path and
  // stays.
  EXPECT_EQ(VellRedactUrl("http://user:pw@host:1/a@b"), "http://***@host:1/a@b");
  EXPECT_EQ(VellRedactUrl("http://host/a"), "http://host/a");
}

TEST(RemoteFileCacheIndex, FileNamesAndSizes) {
  // An accepted name becomes part of a path below cache:/ResFiles/, so absolute names, ".."
  // segments and empty segments are refused, as are backslashes, colons, "?", "#" and control
  // characters.
  const struct {
    const char* name;
    bool safe;
  } names[] = {{"x1", true},      {"a/b.black", true}, {"", false},     {"/abs", false},
               {"a/../b", false}, {"..", false},       {"a//b", false}, {"a/", false},
               {"a\\b", false},   {"c:d", false},      {"a?b", false},  {"a#b", false},
               {"a\x7f", false},  {"a\nb", false}};
  for (const auto& c : names) EXPECT_EQ(VellIsSafeIndexFileName(c.name), c.safe) << c.name;
  // Leading blanks and a sign are taken, and reading stops at the first character that is no
  // digit, so "+5z" gives 5. No digits give 0, and values outside int32 are clamped to its ends.
  // The lowest value is written as a subtraction because 2147483648 does not fit an int literal.
  const struct {
    const char* field;
    int32_t size;
  } sizes[] = {{"10", 10},
               {" \t+5z", 5},
               {"-7", -7},
               {"", 0},
               {"q", 0},
               {"3000000000", 2147483647},
               {"-3000000000", -2147483647 - 1}};
  for (const auto& c : sizes) EXPECT_EQ(VellIndexSize(c.field), c.size) << c.field;
}

TEST(RemoteFileCacheIndex, LinesAndDirectories) {
  RootNoLockWR<RemoteFileCache, VellEmptyWeakAdapter> cache;
  // The explicit length of 75 is needed because the text holds a zero byte, which would otherwise
  // end the string. That zero byte ends a line just as a line feed does, the blank line and
  // "bad,line" are skipped, and the last line counts without a line end.
  const std::string text(
      "res:/a/b/c.red,x,m,1\nres:/a/d,y,m,2\0res:/e,z,m,3\r\n\nbad,line\n"
      "res:/a/d,y2,m,4",
      75);
  cache.ParseFileIndex(text.data(), text.size());
  EXPECT_TRUE(cache.FileExists(L"res:/a/b/c.red"));
  EXPECT_TRUE(cache.FileExists(L"res:/A/D"));
  // Directories are not listed in the index but follow from the file paths: c.red makes "a/b" a
  // directory, while "a/d" is itself a file.
  EXPECT_TRUE(cache.IsDir(L"res:/a/b"));
  EXPECT_FALSE(cache.IsDir(L"res:/a/d"));
  std::vector<std::string> names;
  EXPECT_EQ(cache.ListDir(L"res:/a", names), "");
  // Only direct children appear, and "d" appears once although two lines name it.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "d"}));
  names.clear();
  EXPECT_EQ(cache.ListDir(L"res:/", names), "");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "e"}));
  // Errors come back as text, so an empty string means success.
  EXPECT_EQ(cache.ListDir(L"res:/zz", names), "Directory not found");
  EXPECT_EQ(cache.ListDir(L"nonsense", names), "Not a valid res path");
  EXPECT_EQ(cache.GetCachedFilePath(L"res:/a/d"), L"cache:/ResFiles/y2");  // the later line
  // A path the index does not know comes back unchanged.
  EXPECT_EQ(cache.GetCachedFilePath(L"res:/q"), L"res:/q");
}

}  // namespace
