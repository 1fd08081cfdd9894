// The tag byte of a marshal stream: bits 0-5 the tag, bit 6 the shared flag, bit 7 unused.
#pragma once

#include <cstdint>

namespace MarshalTag {

enum : uint8_t {
  TY_NONE = 1,
  TY_GLOBAL = 2,
  TY_INT64 = 3,
  TY_INT32 = 4,
  TY_INT16 = 5,
  TY_INT8 = 6,
  TY_MINUS_ONE = 7,
  TY_ZERO = 8,
  TY_ONE = 9,
  TY_FLOAT = 10,
  TY_FLOAT_ZERO = 11,
  TY_STRING_ALT = 13,
  TY_STRING_EMPTY = 14,
  TY_STRING_CHAR = 15,
  TY_STRING_SHORT = 16,
  TY_STRING_TABLE = 17,
  TY_UNICODE_UTF16 = 18,
  TY_STRING = 19,
  TY_TUPLE = 20,
  TY_LIST = 21,
  TY_DICT = 22,
  TY_INSTANCE = 23,
  TY_CALLBACK = 25,
  TY_PICKLE_FRESH = 26,
  TY_REFERENCE = 27,
  TY_CHECKSUM = 28,
  TY_TRUE = 31,
  TY_FALSE = 32,
  TY_PICKLE = 33,
  TY_REDUCE = 34,
  TY_NEWOBJ = 35,
  TY_TUPLE_EMPTY = 36,
  TY_TUPLE_1 = 37,
  TY_LIST_EMPTY = 38,
  TY_LIST_1 = 39,
  TY_UNICODE_EMPTY = 40,
  TY_UNICODE_CHAR = 41,
  TY_DBROW = 42,
  TY_STREAM = 43,
  TY_TUPLE_2 = 44,
  TY_MARK = 45,  // end of list items or dict items ("-")
  TY_UNICODE_UTF8 = 46,
  TY_LONG = 47,
};

constexpr uint8_t kMask = 0x3F;
constexpr uint8_t kShared = 0x40;
constexpr uint8_t kHeaderV0 = '~';
constexpr uint8_t kHeaderV1 = '}';
constexpr int kTagCount = 64;

}  // namespace MarshalTag
