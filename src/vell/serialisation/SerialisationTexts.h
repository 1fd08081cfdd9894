// The texts serialisation failures carry, each defined once.
#pragma once

#include <cstdint>

namespace SerialisationText {

// Reader base.
inline constexpr const char* kInvalidAttribute = "Invalid attribute: ";
inline constexpr const char* kInvalidAttributeType = "Invalid attribute type: ";
inline constexpr const char* kIncorrectType = "Incorrect type for member";
inline constexpr const char* kOutOfMemory = "Out of memory";

// Writer base.
inline constexpr const char* kCouldntCreateFile = "Couldn't create file";
inline constexpr const char* kWriterMember = "Writer writing member '%s' of class %s.%s";
inline constexpr const char* kUnknownType = "Unknown vell type in member %s";
inline constexpr const char* kErrorMarker = "Error";

// Objects nest at most this deep in what readers build and writers walk; deeper graphs are
// refused. Each level costs a few recursive frames; under ASan this many fit the 8 MiB main
// stack with room to spare.
inline constexpr int32_t kMaxNesting = 4000;
inline constexpr const char* kNestedTooDeeply = "Objects are nested more than 4000 levels deep";

}  // namespace SerialisationText
