// Python values to packet bytes and back.
#include "net/VellNetValues.h"

#include <atomic>
#include <bit>
#include <span>

#include "PyCpp.h"
#include "ZorLog.h"
#include "net/BitPacker.h"
#include "net/VellNet.h"
#include "net/VellNetStrings.h"
#include "net/marshal/Marshal.h"
#include "net/marshal/MarshalErrors.h"
#include "net/marshal/MarshalStream.h"
#include "python/VellPyExtract.h"

using PyCpp::Ref;

namespace {

ZorLogChannel_t s_channel("vell", "VellNet");
std::atomic<uint64_t> s_numberTotal{0};

// The least bits one element of a container takes: a code of class 0.
constexpr uint64_t kMinValueBits = 3;

// One Serialize call: the values written are counted here and added to the total once.
struct WriteState {
  BitPackerManaged& writer;
  uint64_t written = 0;
};

bool WriteValue(PyObject* value, WriteState& state, int depth);
bool WriteComposite(PyObject* value, WriteState& state, int depth);

// An int of more than one digit.
[[gnu::noinline]] bool WriteWideInt(PyObject* value, BitPackerManaged& writer) {
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) return false;  // beyond 64 bits: OverflowError
  if (v >= INT32_MIN && v <= INT32_MAX)
    return writer.WriteVarUInt32ThenInt32(VellNetValues::kInt, static_cast<int32_t>(v));
  return writer.WriteVarUInt32(VellNetValues::kLong) && writer.WriteVarInt64(v);
}

[[gnu::always_inline]] inline bool WriteInt(PyObject* value, BitPackerManaged& writer) {
  // One digit (|value| < 2**30), read from the object: always the 32-bit code.
  int32_t small = 0;
  if (VellPyDetail::CompactInt(value, small))
    return writer.WriteVarUInt32ThenInt32(VellNetValues::kInt, small);
  return WriteWideInt(value, writer);
}

// Every value goes through here; containers take it inline for their elements, so a scalar
// element costs no call.
[[gnu::always_inline]] inline bool WriteValueInline(PyObject* value, WriteState& state, int depth) {
  BitPackerManaged& writer = state.writer;
  if (value == nullptr || value == Py_None) return writer.WriteVarUInt32(VellNetValues::kNone);
  if (depth > VellNetValues::kMaxDepth) {
    PyErr_SetString(PyExc_RecursionError, "packet value nests too deeply");
    return false;
  }
  // Ints, bools and floats by their exact type first: they run no script code, so they leave
  // no Python error behind that would have to be looked for.
  const PyTypeObject* type = Py_TYPE(value);
  bool written;
  if (type == &PyLong_Type)
    written = WriteInt(value, writer);
  else if (type == &PyBool_Type)
    written =
        writer.WriteVarUInt32(value == Py_True ? VellNetValues::kTrue : VellNetValues::kFalse);
  else if (type == &PyFloat_Type)
    written = writer.WriteVarUInt32(VellNetValues::kFloat) &&
              writer.WriteRaw64(std::bit_cast<uint64_t>(PyFloat_AS_DOUBLE(value)));
  else
    written = WriteComposite(value, state, depth) && !PyErr_Occurred();
  if (!written) return false;
  ++state.written;
  return true;
}

bool WriteCount(Py_ssize_t count, BitPackerManaged& writer) {
  if (count > static_cast<Py_ssize_t>(UINT32_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "container too large for a packet value");
    return false;
  }
  return writer.WriteVarUInt32(static_cast<uint32_t>(count));
}

bool WriteSequence(PyObject* value, VellNetValues::Code code, WriteState& state, int depth) {
  BitPackerManaged& writer = state.writer;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(value);
  if (!writer.WriteVarUInt32(code) || !WriteCount(count, writer)) return false;
  if (code == VellNetValues::kTuple) {
    // A tuple cannot change, and holds its items while it is being coded.
    for (Py_ssize_t i = 0; i < count; ++i)
      if (!WriteValueInline(PyTuple_GET_ITEM(value, i), state, depth + 1)) return false;
    return true;
  }
  // A list may change under a nested value's coding; the size is read afresh each step.
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i >= PySequence_Fast_GET_SIZE(value)) {
      PyErr_SetString(PyExc_RuntimeError, "list changed size while coding a packet value");
      return false;
    }
    Ref item = Ref::Borrow(PySequence_Fast_GET_ITEM(value, i));
    if (!WriteValueInline(item.get(), state, depth + 1)) return false;
  }
  return true;
}

bool WriteDict(PyObject* value, WriteState& state, int depth) {
  BitPackerManaged& writer = state.writer;
  if (!writer.WriteVarUInt32(VellNetValues::kDict) || !WriteCount(PyDict_GET_SIZE(value), writer))
    return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(value, &pos, &key, &item)) {
    Ref k = Ref::Borrow(key);
    Ref v = Ref::Borrow(item);
    if (!WriteValue(k.get(), state, depth + 1) || !WriteValue(v.get(), state, depth + 1))
      return false;
  }
  return true;
}

// Even an empty run is written: the reader aligns to a byte before every run of bytes.
bool WriteCountedBytes(const void* data, Py_ssize_t length, BitPackerManaged& writer) {
  return WriteCount(length, writer) && writer.WriteBytes(data, static_cast<size_t>(length));
}

bool WriteBody(const void* data, Py_ssize_t length, VellNetValues::Code code,
               BitPackerManaged& writer) {
  return writer.WriteVarUInt32(code) && WriteCountedBytes(data, length, writer);
}

bool WriteMarshalled(PyObject* value, BitPackerManaged& writer) {
  Ref stream = Ref::Steal(Marshal::Save(value, nullptr, false, 0, nullptr));
  if (!stream) {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0, "VellNet: marshaler failed");
    return false;
  }
  auto* s = reinterpret_cast<WriteStream*>(stream.get());
  return WriteBody(s->mBuff, s->mPos, VellNetValues::kMarshalled, writer);
}

bool WriteStr(PyObject* value, BitPackerManaged& writer) {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &length);
  if (!text) {
    // Text that has no UTF-8 form (lone surrogates) is marshalled instead.
    PyErr_Clear();
    return WriteMarshalled(value, writer);
  }
  return writer.WriteVarUInt32(VellNetValues::kStr) &&
         VellNetValues::SharedStrings().Pack(text, static_cast<size_t>(length), writer);
}

// The values that are not plain scalars. Exact types only: subclasses of the built-in types are
// marshalled.
[[gnu::noinline]] bool WriteComposite(PyObject* value, WriteState& state, int depth) {
  BitPackerManaged& writer = state.writer;
  if (PyList_CheckExact(value)) return WriteSequence(value, VellNetValues::kList, state, depth);
  if (PyTuple_CheckExact(value)) return WriteSequence(value, VellNetValues::kTuple, state, depth);
  if (PyDict_CheckExact(value)) return WriteDict(value, state, depth);
  if (PyUnicode_CheckExact(value)) return WriteStr(value, writer);
  if (IsMarshalStream(value))
    return writer.WriteVarUInt32(VellNetValues::kMarshalStream) &&
           VellNet::PackMarshalStream(value, writer);
  return WriteMarshalled(value, writer);
}

bool WriteValue(PyObject* value, WriteState& state, int depth) {
  return WriteValueInline(value, state, depth);
}

PyObject* ReadValue(BitPacker& reader, int depth);
PyObject* ReadComposite(BitPacker& reader, uint32_t code, int depth);

// Every value comes through here; containers take it inline for their elements, so a scalar
// element costs no call.
[[gnu::always_inline]] inline PyObject* ReadValueInline(BitPacker& reader, int depth) {
  if (depth > VellNetValues::kMaxDepth) return nullptr;
  uint32_t code = 0;
  int32_t small = 0;  // the value of a kInt, read with its code
  if (!reader.ReadVarUInt32ThenInt32(&code, VellNetValues::kInt, &small)) return nullptr;
  // The scalars here: their reads that succeed stay inside the bytes.
  switch (code) {
    case VellNetValues::kNone:
      return Py_NewRef(Py_None);
    case VellNetValues::kInt:
      return PyLong_FromLong(small);
    case VellNetValues::kTrue:
      return Py_NewRef(Py_True);
    case VellNetValues::kFalse:
      return Py_NewRef(Py_False);
    default:
      break;
  }
  return ReadComposite(reader, code, depth);
}

// A count whose elements cannot all fit in the bits left is refused before anything is built.
bool ReadCount(BitPacker& reader, uint64_t bitsPerElement, uint32_t* count) {
  return reader.ReadVarUInt32(count) && *count * bitsPerElement <= reader.BitsLeft();
}

PyObject* ReadSequence(BitPacker& reader, bool isList, int depth) {
  uint32_t count = 0;
  if (!ReadCount(reader, kMinValueBits, &count)) return nullptr;
  Ref result = Ref::Steal(isList ? PyList_New(count) : PyTuple_New(count));
  if (!result) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    PyObject* item = ReadValueInline(reader, depth + 1);
    if (!item) return nullptr;
    if (isList)
      PyList_SET_ITEM(result.get(), i, item);
    else
      PyTuple_SET_ITEM(result.get(), i, item);
  }
  return result.release();
}

PyObject* ReadDict(BitPacker& reader, int depth) {
  uint32_t count = 0;
  if (!ReadCount(reader, 2 * kMinValueBits, &count)) return nullptr;
  Ref result = Ref::Steal(PyDict_New());
  if (!result) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    Ref key = Ref::Steal(ReadValue(reader, depth + 1));
    if (!key) return nullptr;
    Ref item = Ref::Steal(ReadValue(reader, depth + 1));
    if (!item || PyDict_SetItem(result.get(), key.get(), item.get()) < 0) return nullptr;
  }
  return result.release();
}

bool ReadBody(BitPacker& reader, const uint8_t** bytes, uint32_t* length) {
  *bytes = reinterpret_cast<const uint8_t*>("");
  return reader.ReadVarUInt32(length) && reader.ReadBytesInPlace(*length, bytes);
}

PyObject* ReadStr(BitPacker& reader) {
  const char* text = nullptr;
  uint32_t length = 0;
  if (!VellNetValues::SharedStrings().Unpack(&text, &length, reader)) return nullptr;
  return PyUnicode_DecodeUTF8(text, length, "strict");
}

PyObject* ReadMarshalled(BitPacker& reader) {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (!ReadBody(reader, &bytes, &length)) return nullptr;
  PyObject* value = Marshal::Load(bytes, length, nullptr, 0, -1, nullptr);
  if (!value)
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0,
                        "VellNet:Vortane unmarshal function borked");
  return value;
}

PyObject* ReadCoded(BitPacker& reader, uint32_t code, int depth) {
  switch (code) {
    case VellNetValues::kStr:
      return ReadStr(reader);
    case VellNetValues::kLong: {
      int64_t v = 0;
      return reader.ReadVarInt64(&v) ? PyLong_FromLongLong(v) : nullptr;
    }
    case VellNetValues::kFloat: {
      uint64_t bits = 0;
      return reader.ReadRaw64(&bits) ? PyFloat_FromDouble(std::bit_cast<double>(bits)) : nullptr;
    }
    case VellNetValues::kList:
    case VellNetValues::kTuple:
      return ReadSequence(reader, code == VellNetValues::kList, depth);
    case VellNetValues::kDict:
      return ReadDict(reader, depth);
    case VellNetValues::kMarshalStream: {
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      if (!ReadBody(reader, &bytes, &length)) return nullptr;
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), length);
    }
    case VellNetValues::kMarshalled:
      return ReadMarshalled(reader);
    default:
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0, "VellNet:Vortane unhandled type[%d]",
                          static_cast<int32_t>(code));
      return nullptr;
  }
}

// The values other than the scalars of ReadValueInline.
[[gnu::noinline]] PyObject* ReadComposite(BitPacker& reader, uint32_t code, int depth) {
  Ref value = Ref::Steal(ReadCoded(reader, code, depth));
  // A value that ran past the end of the bytes is no value.
  if (!value || !reader.IsValid()) return nullptr;
  return value.release();
}

PyObject* ReadValue(BitPacker& reader, int depth) {
  return ReadValueInline(reader, depth);
}

}  // namespace

bool VellNet::PackMarshalStream(PyObject* stream, BitPackerManaged& writer) {
  if (!IsMarshalStream(stream)) {
    PyErr_SetString(PyExc_TypeError, "a vell.MarshalStream is needed");
    return false;
  }
  // Str's bytes, read in place rather than copied through a Python call.
  auto* s = reinterpret_cast<WriteStream*>(stream);
  if (!s->finalized) {
    PyErr_SetString(PyExc_RuntimeError, MarshalText::kNotFinalized);
    return false;
  }
  return WriteCountedBytes(s->mBuff, s->mBuff ? s->mPos : 0, writer);
}

namespace VellNetValues {

bool Serialize(PyObject* value, BitPackerManaged& writer) {
  WriteState state{writer};
  const bool written = WriteValue(value, state, 0);
  s_numberTotal.fetch_add(state.written, std::memory_order_relaxed);
  return written;
}

PyObject* Unserialize(BitPacker& reader) {
  PyObject* value = ReadValue(reader, 0);
  if (!value) PyErr_Clear();
  return value;
}

VellNetStrings& SharedStrings() {
  static VellNetStrings* strings = new VellNetStrings;  // lives as long as the process
  return *strings;
}

uint64_t NumberTotal() {
  return s_numberTotal.load(std::memory_order_relaxed);
}

void ClearNumberTotal() {
  s_numberTotal.store(0, std::memory_order_relaxed);
}

}  // namespace VellNetValues
