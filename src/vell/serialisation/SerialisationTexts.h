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

// Black files.
inline constexpr uint32_t kBlackMagic = 0xB1ACF11E;
inline constexpr uint32_t kBlackVersion = 1;
inline constexpr const char* kTooManyTexts = "More than 65535 distinct texts in one table";
inline constexpr const char* kElementTooLarge = "Structure element larger than 65535 bytes";
inline constexpr const char* kBodyTooLarge = "Object larger than 4 GiB";
inline constexpr const char* kStreamRefused = "The stream refused the write";
inline constexpr const char* kNoStream = "No stream given";
inline constexpr const char* kInvalidFile = "Invalid file";
inline constexpr const char* kStringTableInvalid = "String table is invalid";
inline constexpr const char* kWideStringTableInvalid = "Wide string table is invalid";
inline constexpr const char* kOutOfBounds = "Reading out of bounds";
inline constexpr const char* kInvalidStringIndex = "Invalid string index";
inline constexpr const char* kFailedToCreate = "Failed to create an instance of ";
inline constexpr const char* kInvalidProperty = "Invalid property: ";
inline constexpr const char* kStructureIncompatible =
    "Structure is not compatible with data in file";
inline constexpr const char* kTaskletKilled = "Tasklet killed";
inline constexpr const char* kNonYielding =
    "Trying to create an object from '%s' on a non-yieldingtasklet while another tasklet is "
    "still creating an object from it.";
inline constexpr const char* kReferencesItself = "Object from '%s' references itself!";
inline constexpr const char* kCouldntOpenFile = "Couldn't open file ";
inline constexpr const char* kInvalidReference = "Invalid reference";
inline constexpr const char* kInvalidMarker = "Invalid object marker";
inline constexpr const char* kReaderBusy = "The reader is creating an object from its input";
inline constexpr const char* kStreamSizeUnknown = "The stream's size is unknown";

// YAML files: the reader's own spelling of running out of memory.
inline constexpr const char* kYamlOutOfMemory = "out of memory";

}  // namespace SerialisationText
