// Event names, the event pool and the number texts of YAML object files.
#include "serialisation/YamlEvents.h"

#include "PlatformUtf16.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Indexed by yaml_event_type_t, so the order must stay that of libyaml's enum, from YAML_NO_EVENT
// at 0 to YAML_MAPPING_END_EVENT at 10.
constexpr const char* kEventNames[] = {
    "NO_EVENT",           "STREAM_START_EVENT",  "STREAM_END_EVENT",  "DOCUMENT_START_EVENT",
    "DOCUMENT_END_EVENT", "ALIAS_EVENT",         "SCALAR_EVENT",      "SEQUENCE_START_EVENT",
    "SEQUENCE_END_EVENT", "MAPPING_START_EVENT", "MAPPING_END_EVENT",
};

constexpr uint32_t kRecordsPerBlock = 65536;

// The pool exists, with its first block, from module load on.
struct EventPoolAtLoad {
  // Going through the function makes its static pool first, so this does not depend on the order
  // in which other static objects are built.
  EventPoolAtLoad() { YamlEventPool().Reserve(); }
} s_eventPoolAtLoad;

// The blanks of isspace in the "C" locale, spelled out so that the process locale has no say.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view SkipBlanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  return text.substr(i);
}

// The digits after blanks and a sign, their magnitude saturated at the limit of their sign.
int64_t ReadSaturated(std::string_view text, uint64_t positiveLimit, uint64_t negativeLimit) {
  text = SkipBlanks(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The limit depends on the sign because the negative range may be one larger. A negative limit
  // of 0 turns negative numbers into 0, which is how the unsigned read works.
  const uint64_t limit = negative ? negativeLimit : positiveLimit;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the magnitude cannot overflow. With the limit 2147483647, a
    // magnitude of 214748364 takes a 7 but not an 8. Once at the limit, further digits leave it
    // there.
    const bool over = magnitude > limit / 10 || (magnitude == limit / 10 && digit > limit % 10);
    magnitude = over ? limit : magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  return magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(magnitude);
}

// Writes fixed decimals and trims them: 1.5 with precision 7 is first "1.5000000", then "1.5",
// while 2 becomes "2.0". The longest double has a sign, 309 digits, the point and 12 decimals, 323
// characters in a buffer of 400.
std::string_view Fixed(double value, int precision, char (&buffer)[kYamlNumberTextSize]) {
  const auto [end, ec] = std::to_chars(buffer, buffer + kYamlNumberTextSize, value,
                                       std::chars_format::fixed, precision);
  std::string_view text(buffer, ec == std::errc() ? end - buffer : 0);
  const size_t point = text.find('.');
  // With a precision above 0 a finite number has a point, so what returns here is "inf", "-inf" or
  // "nan".
  if (point == std::string_view::npos) return text;
  // Trailing zeros go while more than one digit follows the point.
  while (text.size() > point + 2 && text.back() == '0') text.remove_suffix(1);
  return text;
}

}  // namespace

const char* YamlEventName(yaml_event_type_t type) {
  const auto index = static_cast<size_t>(type);
  // A negative kind turns into a huge index in the cast and so also gives "NO_EVENT".
  return index < std::size(kEventNames) ? kEventNames[index] : kEventNames[0];
}

CachedAllocator<PoolAllocatedYamlEvent>& YamlEventPool() {
  static CachedAllocator<PoolAllocatedYamlEvent> s_pool("cached PoolAllocatedYamlEvent",
                                                        kRecordsPerBlock);
  return s_pool;
}

void YamlCompactEventPoolIfIdle() {
  CachedAllocator<PoolAllocatedYamlEvent>& pool = YamlEventPool();
  // Multiplied in 64 bits to avoid overflow. With one block of 65536 records this compacts at up
  // to 6553 in use. An empty pool gives 0 < 0 and is left alone.
  if (uint64_t{pool.InUse()} * 10 < pool.Capacity()) pool.Compact();
}

std::string_view YamlInt32Text(int32_t value, char (&buffer)[kYamlNumberTextSize]) {
  return YamlInt64Text(value, buffer);
}

std::string_view YamlInt64Text(int64_t value, char (&buffer)[kYamlNumberTextSize]) {
  const auto [end, ec] = std::to_chars(buffer, buffer + kYamlNumberTextSize, value);
  (void)ec;  // 20 digits and a sign always fit
  return {buffer, static_cast<size_t>(end - buffer)};
}

std::string_view YamlFloatText(float value, char (&buffer)[kYamlNumberTextSize]) {
  // Seven decimals hide the noise of widening: 0.1f is 0.10000000149 as a double and comes out as
  // "0.1". Magnitudes below half of the last decimal become "0.0" or "-0.0".
  return Fixed(static_cast<double>(value), 7, buffer);
}

std::string_view YamlDoubleText(double value, char (&buffer)[kYamlNumberTextSize]) {
  return Fixed(value, 12, buffer);
}

std::string_view YamlGeneralText(float value, char (&buffer)[kYamlNumberTextSize]) {
  // Six significant digits with an exponent where %g would use one: 1.0f gives "1" and 1000000.0f
  // gives "1e+06".
  const auto [end, ec] = std::to_chars(buffer, buffer + kYamlNumberTextSize,
                                       static_cast<double>(value), std::chars_format::general, 6);
  return {buffer, ec == std::errc() ? static_cast<size_t>(end - buffer) : 0};
}

int32_t YamlReadInt32(std::string_view text) {
  // "3000000000" reads as 2147483647, and "-2147483648" is still exact thanks to the larger
  // negative limit.
  return static_cast<int32_t>(
      ReadSaturated(text, std::numeric_limits<int32_t>::max(), uint64_t{1} << 31));
}

int64_t YamlReadInt64(std::string_view text) {
  return ReadSaturated(text, std::numeric_limits<int64_t>::max(), uint64_t{1} << 63);
}

uint32_t YamlReadUInt32(std::string_view text) {
  // "-5" reads as 0 and "4294967296" as 4294967295.
  const int64_t value = ReadSaturated(text, std::numeric_limits<uint32_t>::max(), 0);
  return static_cast<uint32_t>(value);
}

double YamlReadDouble(std::string_view text) {
  // std::from_chars skips no blanks and takes no '+', so both are handled here first.
  text = SkipBlanks(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A sign is taken once: from_chars would take a second '-'.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) return 0;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tiny numbers have a negative exponent or no
    // non-zero digit before the point.
    const std::string_view number(text.data(), static_cast<size_t>(end - text.data()));
    // "1e400" has its non-zero digit before the 'e' and gives infinity. "1e-400" is tiny by its
    // exponent sign, and a long "0.000...1" because its first non-zero digit comes after the
    // point.
    const size_t exponent = number.find_first_of("eE");
    const bool tiny = (exponent != std::string_view::npos && exponent + 1 < number.size() &&
                       number[exponent + 1] == '-') ||
                      number.find_first_of("123456789") >= number.find_first_of(".eE");
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    value = 0;
  }
  // Negating keeps the sign of zero, so "-0.0" reads back as minus zero.
  return negative ? -value : value;
}

std::string YamlWideToUtf8(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) {
    const uint32_t c = static_cast<uint32_t>(*text);
    PlatformAppendUtf8(out, c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
  }
  return out;
}

// The lead byte tells the length, and the bytes after it must be continuation bytes. A sequence
// cut off by the end of the text gives 0. The first byte is read before left is looked at, so left
// must be at least 1.
size_t YamlUtf8Sequence(const unsigned char* text, size_t left, uint32_t& value) {
  const unsigned char c = text[0];
  const size_t length = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 0;
  if (length == 0 || length > left) return 0;
  // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82 AC
  // starts with 2, then gives 130, then 8364, which is U+20AC.
  value = length == 1 ? c : c & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (text[i] & 0x3F);
  }
  // The smallest code point each length may carry. It refuses overlong forms such as C0 80, which
  // would decode to 0.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  return length;
}

std::wstring YamlUtf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t value = 0;
    const size_t length = YamlUtf8Sequence(bytes + i, text.size() - i, value);
    out += static_cast<wchar_t>(length ? value : 0xFFFD);
    // A bad byte is stepped over alone, so reading picks up again at the next possible lead byte.
    i += length ? length : 1;
  }
  return out;
}

std::string YamlValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t value = 0;
    const size_t length = YamlUtf8Sequence(bytes + i, text.size() - i, value);
    if (length == 0) {
      // U+FFFD in UTF-8. It takes three bytes for one, so the result may outgrow the reserve.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  return out;
}
