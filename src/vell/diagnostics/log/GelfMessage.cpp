// The GELF line is built by hand: the collector reads this exact layout (separators, the
// space before the pid's colon), which a JSON library would reformat.
#include "GelfMessage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ZorLogText.h"

namespace {

// Turns a log message's fields into one line of JSON text and writes the binary header for
// messages sent in chunks. GelfBuildMessage appends the fields in a fixed order to the caller's
// string, and its string values pass through GelfAppendEscaped, which relies on Utf8SequenceLength
// to tell valid multi-byte characters from stray bytes. Nothing is kept between calls, so threads
// may build messages at once if each has its own output string.
constexpr char kSeparator[] = ", \t\t\t\t\t\t";
constexpr char kClosing[] = " \t\t\t\t\t\t}";

// Length of the valid UTF-8 sequence at text (0 when it is not one).
size_t Utf8SequenceLength(const uint8_t* text, size_t left) {
  const uint8_t lead = text[0];
  size_t length;
  uint32_t minimum;
  // C0 and C1 could only start overlong forms, F5 and above lie past U+10FFFF, and 80 to BF are
  // continuation bytes, so none of them can lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (left < length) return 0;
  // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. C3
  // A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  uint32_t code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (text[i] & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past Unicode's end: E0 80 80 decodes to 0, below
  // the minimum of 0x800, and F4 90 80 80 to 0x110000.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Only the value is escaped; the key is written as it stands, so it must need no escaping.
void AppendStringField(std::string& out, const char* key, const char* value, size_t length) {
  out += '"';
  out += key;
  out += "\": \"";
  GelfAppendEscaped(out, value, length);
  out += '"';
}

void AppendStringField(std::string& out, const char* key, const char* value) {
  AppendStringField(out, key, value ? value : "", value ? strlen(value) : 0);
}

void AppendNumberField(std::string& out, const char* key, uint64_t value, bool spaceBeforeColon) {
  char number[32];
  snprintf(number, sizeof number, "%" PRIu64, value);
  out += '"';
  out += key;
  out += spaceBeforeColon ? "\" : " : "\": ";
  out += number;
}

}  // namespace

void GelfAppendEscaped(std::string& out, const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  for (size_t i = 0; i < length;) {
    const uint8_t c = bytes[i];
    if (c >= 0x80) {
      const size_t sequence = Utf8SequenceLength(bytes + i, length - i);
      if (sequence) {
        out.append(text + i, sequence);
        i += sequence;
      } else {
        out += "\\ufffd";
        ++i;
      }
      continue;
    }
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

void GelfBuildMessage(const GelfFields& fields, std::string& out) {
  out.clear();
  out += "{  ";
  out += "\"version\": \"1.0\"";
  out += kSeparator;
  AppendStringField(out, "facility", fields.facility);
  out += kSeparator;
  AppendStringField(out, "_object", fields.object);
  out += kSeparator;
  AppendNumberField(out, "_pid", static_cast<uint64_t>(fields.pid), true);
  out += kSeparator;
  AppendStringField(out, "host", fields.host);
  out += kSeparator;
  // The short message is cut before escaping; a cut that ends in a backslash loses it.
  char shortText[kGelfShortMessage];
  const size_t shortLength =
      ZorLogText::Utf8CutLength(fields.text, fields.textLength, kGelfShortMessage);
  memcpy(shortText, fields.text, shortLength);
  if (shortLength == kGelfShortMessage && shortText[shortLength - 1] == '\\')
    shortText[shortLength - 1] = ' ';
  // shortText may fill all 256 bytes and has no terminating zero, so its length must be passed
  // along.
  AppendStringField(out, "short_message", shortText, shortLength);
  out += kSeparator;
  AppendStringField(out, "full_message", fields.text, fields.textLength);
  out += kSeparator;
  AppendNumberField(out, "timestamp", fields.timestamp, false);
  out += kSeparator;
  // Types 0 to 3 become levels 6 to 3, so a more severe message has a lower number.
  AppendNumberField(out, "level", static_cast<uint64_t>(6 - fields.type), false);
  out += kSeparator;
  AppendStringField(out, "role", fields.role);
  out += kSeparator;
  AppendNumberField(out, "logID", fields.logId, false);
  out += kClosing;
}

// Fills 38 bytes: two fixed ones, the 32-byte id, then number and count, high byte first. A count
// of 300 (0x012C) is stored as 01 2C; both values must fit in 16 bits.
void GelfWriteChunkHeader(uint8_t* header, const uint8_t* messageId, size_t number, size_t count) {
  header[0] = 0x1E;
  header[1] = 0x0F;
  memcpy(header + 2, messageId, kGelfMessageIdSize);
  header[34] = static_cast<uint8_t>(number >> 8);
  header[35] = static_cast<uint8_t>(number);
  header[36] = static_cast<uint8_t>(count >> 8);
  header[37] = static_cast<uint8_t>(count);
}
