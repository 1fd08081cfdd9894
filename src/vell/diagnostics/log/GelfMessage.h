// GELF 1.0 messages as the network logger sends them: the one-line JSON text, its escaping,
// and the chunk header of messages whose compressed form exceeds one datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ZorExport.h"

struct GelfFields {
  const char* facility;
  const char* object;
  int32_t pid;
  const char* host;
  const char* text;
  size_t textLength;
  uint64_t timestamp;  // seconds since 1970
  int32_t type;        // log type 0..3
  const char* role;
  uint64_t logId;
};

inline constexpr size_t kGelfChunkPayload = 1420;
inline constexpr size_t kGelfChunkHeader = 38;
inline constexpr size_t kGelfMessageIdSize = 32;
inline constexpr size_t kGelfShortMessage = 256;

// Appends text as the inside of a JSON string: the short escapes, other control bytes and DEL
// as \u00XX, valid UTF-8 copied and every byte of an invalid sequence as \ufffd.
ZOR_API void GelfAppendEscaped(std::string& out, const char* text, size_t length);
// The message's JSON line, in the collector's layout.
ZOR_API void GelfBuildMessage(const GelfFields& fields, std::string& out);
// (compressed length / 1,420) + 1: a length that is a multiple gets an empty last chunk.
inline size_t GelfChunkCount(size_t compressedLength) {
  return compressedLength / kGelfChunkPayload + 1;
}
ZOR_API void GelfWriteChunkHeader(uint8_t* header, const uint8_t* messageId, size_t number,
                                  size_t count);
