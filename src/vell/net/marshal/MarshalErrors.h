// Every text the marshal code raises, defined once.
#pragma once

namespace MarshalText {

// The reader fills this with kMaxDepth, so a stream nested too far raises "Maximum recursion depth
// of 1024 reached".
inline constexpr const char* kDepth = "Maximum recursion depth of %d reached";
inline constexpr const char* kBufferNotReady = "buffer not ready";
inline constexpr const char* kNotFinalized = "stream isn't finalized yet";
inline constexpr const char* kReadOnly = "finalized buffer is read only";
inline constexpr const char* kIndexRange = "index out of range: %d";
inline constexpr const char* kInvalidSegment = "invalid segment";
inline constexpr const char* kNameNotString = "__name__ must be string";
inline constexpr const char* kModuleNotString = "__module__ must be string";
// Addresses come preformatted as 16 upper-case hex digits (Address below).
inline constexpr const char* kNotSame = "object %s isn't same as %s";
inline constexpr const char* kTwoTuple = "iterator should return 2-tuple";
inline constexpr const char* kDictChanged = "dictionary changed during save";
inline constexpr const char* kListChanged = "list changed size during save";
inline constexpr const char* kGrowFailed =
    "WriteStream failed growing buff from %d bytes, mPos=%d, req=%d, realloc=%d";
inline constexpr const char* kTooLong = "marshal stream longer than %d bytes";
inline constexpr const char* kPickleFallback = "defaulting to cPickle for object %s of type %s";

// The bytes left go through a size_t format, so callers must cast them. Asking for one 8-byte
// value with 3 bytes left reads "Can't read 1 elements of 8 bytes, only have 3 bytes left".
inline constexpr const char* kShortRead =
    "Can't read %d elements of %d bytes, only have %zu bytes left";
inline constexpr const char* kNegativeCount = "Can't read %d elements";
inline constexpr const char* kInvalidTag = "Invalid type tag %d in stream.";
inline constexpr const char* kInvalidHeader = "invalid marshal header";
// Raised for a negative count only; a count too large for the data raises kTooLittleData.
inline constexpr const char* kBadMapCount = "invalid mapcount in marshal stream, %d.";
// The second size is the position after the count plus 4 bytes an entry. With a one-byte header
// and a four-byte count, 10 entries need 5 + 40 = 45 bytes.
inline constexpr const char* kTooLittleData =
    "Too little data in marshal stream, %zu bytes. I really wanted at least %zu bytes total, "
    "mapcount in header is %d";
inline constexpr const char* kBogusMap = "Bogus map data in marshal stream.";
inline constexpr const char* kTableOverflow = "Shared object table overflow";
// Covers an index outside the shared table and also a place that is reserved but not filled yet.
inline constexpr const char* kBadReference = "Invalid TY_REFERENCE in stream";
inline constexpr const char* kBadStringIndex = "Invalid string table index %d";
inline constexpr const char* kSelfTuple = "Self referencing tuple";
inline constexpr const char* kNoCallback =
    "Unmarshal stream contains custom data but I have no callback method";
inline constexpr const char* kNotClass = "global object %s should be of class type but is of %s";
// Version 0 raises this while reading, so it reaches the caller inside the wrapped unmarshal
// error. Other versions raise it at the end of Load as a plain ValueError.
inline constexpr const char* kBadCrc = "Bad CRC";
inline constexpr const char* kBadReduce =
    "TY_REDUCE payload must be (callable, args) or (callable, args, state)";
inline constexpr const char* kBadNewObj =
    "TY_NEWOBJ payload must be (args,) or (args, state) with a class first in args";

inline constexpr const char* kExpectedString = "expected string";
// The two names are the module and the attribute; when the module itself is refused, the attribute
// is shown as "*".
inline constexpr const char* kBlacklisted = "HACKER WARNING! object %s.%s is blacklisted";
inline constexpr const char* kNotWhitelisted = "HACKER WARNING! object %s.%s is not in whitelist";

inline constexpr const char* kCallbackNotCallable = "callback argument must be callable";
inline constexpr const char* kInvalidVersion = "invalid version";
inline constexpr const char* kStringMapNotDict = "stringMap must be a dict";
inline constexpr const char* kStringTableNotList = "stringTable must be a list";
inline constexpr const char* kNotBuffer = "argument must be a string or buffer";
// The format takes an int, so Load narrows its Py_ssize_t offset before passing it.
inline constexpr const char* kInvalidOffset = "invalid offset %d";

}  // namespace MarshalText
