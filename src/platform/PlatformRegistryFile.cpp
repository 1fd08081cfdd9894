/*
 * Turns registry export text into keys and values kept in file order, and looks them up by name.
 * PlatformParseRegistryFile makes one pass: it joins continued lines, requires the header, then
 * keeps a current key to which value lines are added, using ReadQuoted for names and ReadData for
 * what follows the equals sign. A bad line is recorded by number and parsing goes on, except that
 * a wrong header ends it. Lookups return pointers into the parsed result, so they hold only while
 * that object lives and its vectors are unchanged.
 */
#include "PlatformRegistryFile.h"

#include <charconv>
#include <cstdlib>

#include "PlatformUtf16.h"

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr uint32_t kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4, kRegMultiSz = 7;

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only A to Z are folded; bytes of non-ASCII UTF-8 letters must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A quoted text with \\ and \" escapes, from s[0] == '"'; the rest after the closing quote.
bool ReadQuoted(std::string_view& s, std::string& out) {
  if (s.empty() || s[0] != '"') return false;
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    // The character after a backslash is taken as it stands, whatever it is. A backslash at the
    // very end has nothing to escape and is kept as text, but the quote is then unclosed and the
    // read fails.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      // The view moves only on success, so after a failure s is unchanged while out may hold part
      // of the text.
      s.remove_prefix(i + 1);
      return true;
    } else {
      out += s[i];
    }
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "01,02,ff" (blanks allowed around the commas); an empty list is no bytes.
bool ReadHexBytes(std::string_view s, std::string& out) {
  out.clear();
  s = Trim(s);
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = Trim(s.substr(0, comma));
    // Each item needs exactly two digits: "0a" is read as 10, while "a" alone is refused.
    if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0) return false;
    out += static_cast<char>(HexDigit(item[0]) * 16 + HexDigit(item[1]));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
    // A comma must be followed by another item, so "01," fails instead of being read as one byte.
    if (Trim(s).empty()) return false;
  }
  return true;
}

// The data after '=': a string, dword:, hex: or hex(type):.
bool ReadData(std::string_view s, PlatformRegistryValue& value) {
  s = Trim(s);
  if (!s.empty() && s[0] == '"') {
    std::string text;
    if (!ReadQuoted(s, text) || !Trim(s).empty()) return false;
    value.type = kRegSz;
    // The terminating zero is part of the data, so "ab" is stored as three bytes.
    value.data = text + '\0';
    return true;
  }
  if (s.substr(0, 6) == "dword:") {
    const std::string_view digits = s.substr(6);
    uint32_t number = 0;
    // Eight hex digits are the most that fit 32 bits. The end test below also refuses trailing
    // characters that from_chars would leave unread.
    if (digits.empty() || digits.size() > 8) return false;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
    value.type = kRegDword;
    value.data.assign(4, '\0');
    // Stored lowest byte first whatever the host's byte order: dword:00000102 becomes the bytes 02
    // 01 00 00.
    for (int i = 0; i < 4; ++i) value.data[i] = static_cast<char>(number >> (8 * i));
    return true;
  }
  if (s.substr(0, 3) != "hex") return false;
  s.remove_prefix(3);
  uint32_t type = kRegBinary;
  if (!s.empty() && s[0] == '(') {
    const size_t close = s.find(')');
    // close is also the digit count plus one, so this refuses "()" and more than eight digits. For
    // "(7)" close is 2 and the one digit between is parsed as hexadecimal.
    if (close == std::string_view::npos || close == 1 || close > 9) return false;
    const auto [end, error] = std::from_chars(s.data() + 1, s.data() + close, type, 16);
    if (error != std::errc() || end != s.data() + close) return false;
    s.remove_prefix(close + 1);
  }
  if (s.empty() || s[0] != ':') return false;
  std::string bytes;
  if (!ReadHexBytes(s.substr(1), bytes)) return false;
  value.type = type;
  // Data of these two types arrives as UTF-16LE bytes and is held as UTF-8, so its stored length
  // can differ from the number of bytes listed.
  value.data = (type == kRegExpandSz || type == kRegMultiSz) ? PlatformUtf16LeToUtf8(bytes) : bytes;
  return true;
}

}  // namespace

PlatformRegistryFile PlatformParseRegistryFile(std::string_view text) {
  PlatformRegistryFile file;
  // A leading byte order mark would make the first line differ from the header.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  PlatformRegistryKey* key = nullptr;
  bool skippingKey = false;  // a removed key ([-...]) or a bad key line: its values are not read
  size_t lineNumber = 0;
  for (size_t at = 0; at < text.size();) {
    // One logical line: a line ending in '\' continues on the next.
    std::string logical;
    // Errors in a continued line are reported under the number of its first physical line.
    const size_t first = lineNumber + 1;
    while (at < text.size()) {
      const size_t end = std::min(text.find('\n', at), text.size());
      std::string_view piece = Trim(text.substr(at, end - at));
      // Without a final newline this steps one past the end of the text; both loops test at
      // against the size before using it.
      at = end + 1;
      ++lineNumber;
      // Trimming came first, so blanks or a carriage return after the backslash do not hide it.
      // "hex:01,\" followed by "  02" joins to "hex:01,02". On the last line there is nothing to
      // join and the backslash stays.
      if (!piece.empty() && piece.back() == '\\' && at < text.size()) {
        piece.remove_suffix(1);
        logical += piece;
        continue;
      }
      logical += piece;
      break;
    }
    const std::string_view line = Trim(logical);
    if (line.empty() || line[0] == ';') continue;
    if (!file.hasHeader) {
      if (line != kHeader) {
        file.badLines.push_back(first);
        return file;
      }
      file.hasHeader = true;
      continue;
    }
    if (line[0] == '[') {
      // Both are set before the line is checked, so values under a malformed or removed key are
      // passed over without being listed, and never land in the key before it.
      key = nullptr;
      skippingKey = true;
      if (line.back() != ']' || line.size() < 3) {
        file.badLines.push_back(first);
        continue;
      }
      if (line[1] == '-') continue;
      skippingKey = false;
      const std::string_view path = line.substr(1, line.size() - 2);
      // A path that appears again continues the key already stored, so paths stay unique without
      // regard to ASCII case. The index turns the const result into a pointer that may be written
      // through.
      if (const PlatformRegistryKey* existing = PlatformRegistryFindKey(file, path)) {
        key = &file.keys[static_cast<size_t>(existing - file.keys.data())];
      } else {
        file.keys.push_back(PlatformRegistryKey{std::string(path), {}});
        // Adding a key can move the whole vector, which would leave an older pointer dangling; key
        // is therefore taken again after every insertion.
        key = &file.keys.back();
      }
      continue;
    }
    if (skippingKey) continue;
    PlatformRegistryValue value;
    std::string_view rest = line;
    bool named = true;
    if (rest[0] == '@') {
      rest.remove_prefix(1);
    } else {
      named = ReadQuoted(rest, value.name);
    }
    rest = Trim(rest);
    // A null key here means a value line came before any key line.
    if (!key || !named || rest.empty() || rest[0] != '=') {
      file.badLines.push_back(first);
      continue;
    }
    rest.remove_prefix(1);
    if (Trim(rest) == "-") continue;  // a removed value
    if (!ReadData(rest, value)) {
      file.badLines.push_back(first);
      continue;
    }
    bool replaced = false;
    // The last of several values with one name wins but keeps the place of the first, so names
    // within a key stay unique.
    for (PlatformRegistryValue& old : key->values)
      if (SameName(old.name, value.name)) old = value, replaced = true;
    if (!replaced) key->values.push_back(std::move(value));
  }
  return file;
}

const PlatformRegistryKey* PlatformRegistryFindKey(const PlatformRegistryFile& file,
                                                   std::string_view path) {
  for (const PlatformRegistryKey& key : file.keys)
    if (SameName(key.path, path)) return &key;
  return nullptr;
}

// An empty name finds the default value, since the parser leaves the name empty for '@'.
const PlatformRegistryValue* PlatformRegistryFindValue(const PlatformRegistryKey& key,
                                                       std::string_view name) {
  for (const PlatformRegistryValue& value : key.values)
    if (SameName(value.name, name)) return &value;
  return nullptr;
}

std::string PlatformRegistryFilePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty variable counts as unset. With HOME at /home/u the result is then
  // /home/u/.config/vell/registry.reg.
  std::string base = config && *config ? config : "";
  if (base.empty()) {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/vell/registry.reg";
}
