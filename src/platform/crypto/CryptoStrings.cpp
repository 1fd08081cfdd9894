// Base64 and hex text forms of binary data.
#include <algorithm>
#include <cstring>
#include <vector>

#include "PlatformCrypto.h"
#include "PlatformLastError.h"

namespace PlatformCrypto {

namespace {

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint32_t kCryptENotFound = 0x80092004;  // CRYPT_E_NOT_FOUND: no data in the form asked

struct HeaderRow {
  uint32_t flags;
  const char* begin;
  const char* end;
};
constexpr HeaderRow kHeaders[] = {
    {kStringBase64Header, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"},
    {kStringBase64RequestHeader, "-----BEGIN NEW CERTIFICATE REQUEST-----",
     "-----END NEW CERTIFICATE REQUEST-----"},
    {kStringBase64X509CrlHeader, "-----BEGIN X509 CRL-----", "-----END X509 CRL-----"},
};

// Zero is a real form here (kStringBase64Header), so callers must test the returned pointer and
// not the flag. Null means the form has no header lines.
const HeaderRow* HeaderOf(uint32_t flags) {
  for (const HeaderRow& row : kHeaders)
    if (row.flags == flags) return &row;
  return nullptr;
}

// Each group of three bytes becomes four digits of six bits. The bytes 4D 61 6E give "TWFu", and a
// lone 4D gives "TQ==", because a missing byte counts as zero bits and its digit is written as
// '='. Empty input gives empty text with no line end.
std::string Base64Lines(const uint8_t* data, size_t length) {
  std::string text;
  size_t column = 0;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t group = uint32_t(data[i]) << 16;
    if (i + 1 < length) group |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < length) group |= data[i + 2];
    char quad[4] = {kBase64Digits[(group >> 18) & 63], kBase64Digits[(group >> 12) & 63],
                    i + 1 < length ? kBase64Digits[(group >> 6) & 63] : '=',
                    i + 2 < length ? kBase64Digits[group & 63] : '='};
    text.append(quad, 4);
    column += 4;
    // 64 columns hold 48 bytes. The reset to 0 also keeps the check after the loop from adding a
    // second line end when the data fills its last line exactly.
    if (column == 64) {
      text += "\r\n";
      column = 0;
    }
  }
  if (column != 0) text += "\r\n";
  return text;
}

int Base64Value(char c) {
  // strchr also matches the terminating zero of the digit table, which would give the value 64, so
  // a zero character is ruled out first.
  const char* at = c != 0 ? std::strchr(kBase64Digits, c) : nullptr;
  return at ? static_cast<int>(at - kBase64Digits) : -1;
}

// Decodes into a local string and moves it to *out only on success, so a failed attempt leaves the
// caller's data as it was and the next form can be tried. Empty or blank text succeeds with no
// bytes.
bool DecodeBase64(const char* text, size_t length, std::string* out) {
  std::string result;
  uint32_t group = 0;
  int count = 0;
  int padding = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      if (padding > 2) return false;
      // Padding shifts in six zero bits, so the real bytes keep their places in the group. For
      // "TQ==" the group ends as 0x4D0000, and two paddings mean that only the top byte, 4D, is
      // kept.
      group <<= 6;
      ++count;
    } else {
      int value = Base64Value(c);
      // A digit after any '=' fails, so padding can only stand at the very end. The '-' of a
      // header line is no digit either, which is why plain base64 rejects text that has headers.
      if (value < 0 || padding != 0) return false;
      group = group << 6 | static_cast<uint32_t>(value);
      ++count;
    }
    if (count == 4) {
      result += static_cast<char>(group >> 16);
      if (padding < 2) result += static_cast<char>((group >> 8) & 0xFF);
      if (padding < 1) result += static_cast<char>(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  // Digits must come in whole groups of four; a text that leaves out its padding is refused.
  if (count != 0) return false;
  *out = std::move(result);
  return true;
}

std::string HexLines(const uint8_t* data, size_t length, bool ascii, bool address) {
  std::string text;
  for (size_t line = 0; line < length; line += 16) {
    if (address) {
      // Four hex digits of the line's offset, highest first: the second line starts with "0010".
      for (int shift = 12; shift >= 0; shift -= 4) text += kHexDigits[(line >> shift) & 15];
      text += "  ";
    }
    size_t end = std::min(length, line + 16);
    // With ASCII the loop runs through all 16 columns even on a short last line and fills the
    // absent bytes with blanks, so that the text column stays aligned. Without ASCII it stops at
    // the last byte.
    for (size_t i = line; i < line + 16 && (ascii || i < end); ++i) {
      if (i > line) text += i - line == 8 ? "  " : " ";
      if (i < end) {
        text += kHexDigits[data[i] >> 4];
        text += kHexDigits[data[i] & 15];
      } else if (ascii) {
        text += "  ";
      }
    }
    if (ascii) {
      // With the wider gap after the eighth byte the hex part is 48 characters wide. Three blanks
      // then set off the text, a run that never occurs between two bytes, so DecodeHex can cut
      // there.
      text += "   ";
      for (size_t i = line; i < end; ++i)
        text += data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.';
    }
    text += "\r\n";
  }
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex pairs separated by blanks, line by line; with addresses the first group of a line is its
// offset, with ASCII the text after three blanks is dropped.
bool DecodeHex(const char* text, size_t length, bool ascii, bool address, std::string* out) {
  std::string result;
  size_t i = 0;
  while (i < length) {
    size_t lineEnd = i;
    while (lineEnd < length && text[lineEnd] != '\n') ++lineEnd;
    std::string line(text + i, lineEnd - i);
    // Steps over the line feed. On a last line without one this goes past length, which ends the
    // loop.
    i = lineEnd + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (ascii) {
      // The first run of three blanks is the right place even on a short line, where the filler
      // blanks begin straight after the last byte. The cut must come before parsing, since
      // printable text could pass for hex digits.
      size_t cut = line.find("   ");
      if (cut != std::string::npos) line.resize(cut);
    }
    size_t at = 0;
    // The offset is checked for its shape only and then skipped; its value is not compared with
    // the position reached in the data.
    if (address) {
      while (at < line.size() && line[at] == ' ') ++at;
      size_t start = at;
      while (at < line.size() && HexValue(line[at]) >= 0) ++at;
      // An offset has at least four digits and two blanks after it.
      if (at < line.size() && (at - start < 4 || line.compare(at, 2, "  ") != 0)) return false;
    }
    while (at < line.size()) {
      char c = line[at];
      if (c == ' ' || c == '\t') {
        ++at;
        continue;
      }
      // The two digits of a byte must be adjacent, so "6 1" fails, as does a single digit at the
      // end of a line.
      if (at + 1 >= line.size() || HexValue(c) < 0 || HexValue(line[at + 1]) < 0) return false;
      result += static_cast<char>(HexValue(c) << 4 | HexValue(line[at + 1]));
      at += 2;
    }
  }
  *out = std::move(result);
  return true;
}

// Finds the header anywhere in the text and decodes what lies between the end of its line and the
// footer. Text before the header and after the footer is ignored. With "abc\r\n" in front of the
// header, *skipped becomes 5; it is written only once the decode has succeeded.
bool DecodeWithHeader(const char* text, size_t length, const HeaderRow& row, std::string* out,
                      uint32_t* skipped) {
  std::string all(text, length);
  size_t begin = all.find(row.begin);
  if (begin == std::string::npos) return false;
  size_t body = all.find('\n', begin);
  size_t end = all.find(row.end, begin);
  // The footer must come after the header's line end. Otherwise the length passed on, end - body -
  // 1, would wrap around to a huge value.
  if (body == std::string::npos || end == std::string::npos || end < body) return false;
  if (!DecodeBase64(text + body + 1, end - body - 1, out)) return false;
  *skipped = static_cast<uint32_t>(begin);
  return true;
}

bool Fail(uint32_t code) {
  PlatformSetLastError(code);
  return false;
}

}  // namespace

bool BinaryToString(const uint8_t* data, size_t length, uint32_t flags, std::string* text) {
  // Null data is accepted when length is 0, and a header form then gives its two header lines with
  // nothing between them.
  if ((!data && length != 0) || !text) return Fail(kErrorInvalidParameter);
  if (const HeaderRow* header = HeaderOf(flags)) {
    *text = std::string(header->begin) + "\r\n" + Base64Lines(data, length) + header->end + "\r\n";
    return true;
  }
  switch (flags) {
    case kStringBase64:
      *text = Base64Lines(data, length);
      return true;
    case kStringBinary:
      text->assign(reinterpret_cast<const char*>(data), length);
      return true;
    case kStringHex:
    case kStringHexAscii:
    case kStringHexAddr:
    case kStringHexAsciiAddr:
      *text = HexLines(data, length, flags == kStringHexAscii || flags == kStringHexAsciiAddr,
                       flags == kStringHexAddr || flags == kStringHexAsciiAddr);
      return true;
    default:
      return Fail(kErrorInvalidParameter);
  }
}

bool StringToBinary(const char* text, size_t length, uint32_t flags, std::string* data,
                    uint32_t* skipped, uint32_t* usedFlags) {
  if ((!text && length != 0) || !data || !skipped || !usedFlags)
    return Fail(kErrorInvalidParameter);
  *skipped = 0;
  *usedFlags = flags;
  // The forms an "any" flag tries, in order.
  std::vector<uint32_t> forms;
  switch (flags) {
    case kStringBase64Any:
      forms = {kStringBase64Header, kStringBase64RequestHeader, kStringBase64X509CrlHeader,
               kStringBase64};
      break;
    case kStringAny:
      // Binary accepts every text, so it must stay last; any form placed after it would never be
      // tried.
      forms = {kStringBase64Header, kStringBase64RequestHeader, kStringBase64X509CrlHeader,
               kStringBase64, kStringBinary};
      break;
    case kStringHexAny:
      // The address forms go first because their offset check turns away ordinary hex lines: "61
      // 62" fails, as its first group has only two digits. In the other order, an offset such as
      // "0010" would be read as two data bytes.
      forms = {kStringHexAddr, kStringHexAsciiAddr, kStringHex, kStringHexAscii};
      break;
    default:
      // The three "any" values are handled above, so each value left up to kStringHexAsciiAddr
      // names a single form.
      if (flags > kStringHexAsciiAddr) return Fail(kErrorInvalidParameter);
      forms = {flags};
  }
  // The first form that decodes wins. In the last branch only the four hex forms remain.
  for (uint32_t form : forms) {
    bool found = false;
    if (const HeaderRow* header = HeaderOf(form)) {
      found = DecodeWithHeader(text, length, *header, data, skipped);
    } else if (form == kStringBase64) {
      found = DecodeBase64(text, length, data);
    } else if (form == kStringBinary) {
      data->assign(text, length);
      found = true;
    } else {
      found = DecodeHex(text, length, form == kStringHexAscii || form == kStringHexAsciiAddr,
                        form == kStringHexAddr || form == kStringHexAsciiAddr, data);
    }
    if (found) {
      *usedFlags = form;
      return true;
    }
  }
  return Fail(kCryptENotFound);
}

}  // namespace PlatformCrypto
