// The coding of Python values in the payloads the routing layer builds itself (batched
// events): a value code, then the value. Python thread only.
#pragma once

#include <Python.h>

#include <cstdint>

#include "ZorExport.h"

class BitPacker;
class BitPackerManaged;
class VellNetStrings;

namespace VellNetValues {

enum Code : uint32_t {
  kNone = 0,
  kStr = 1,
  kInt = 2,
  kLong = 3,
  kFloat = 4,
  kList = 5,
  kTuple = 6,
  kTrue = 7,
  kFalse = 8,
  kDict = 9,
  kMarshalStream = 10,
  kMarshalled = 11,
};

// Containers nest at most this deep, both ways.
constexpr int kMaxDepth = 1024;

// False when a value (or one inside it) cannot be written: with a Python error, unless a
// borrowed buffer ran out of room.
ZOR_API bool Serialize(PyObject* value, BitPackerManaged& writer);
// A new reference, or null (no Python error left) when the bytes do not read as a value.
ZOR_API PyObject* Unserialize(BitPacker& reader);

// The strings of both directions go through one table, shared by the whole process.
ZOR_API VellNetStrings& SharedStrings();
// Values written, None excepted.
ZOR_API uint64_t NumberTotal();
ZOR_API void ClearNumberTotal();

}  // namespace VellNetValues
