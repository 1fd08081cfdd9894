// The writer: one Python value into a finished stream. Tags are chosen by exact type; the
// shared check runs only for objects that can occur twice (a reference count of two or more
// besides the one the writer itself may hold).
#define PY_SSIZE_T_CLEAN  // "#" lengths are Py_ssize_t, before Python.h is first seen
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "PyCpp.h"
#include "ZorLog.h"
#include "net/db/DBRow.h"
#include "net/db/DBRowRLE.h"
#include "net/marshal/Marshal.h"
#include "net/marshal/MarshalErrors.h"
#include "net/marshal/MarshalPolicy.h"
#include "net/marshal/MarshalStream.h"
#include "net/marshal/MarshalTimer.h"

using namespace MarshalTag;
using namespace MarshalText;
using PyCpp::Ref;

namespace {

ZorLogChannel_t s_channel("vell", "Marshal");
constexpr int32_t kMaxDepth = 1000;
constexpr int32_t kInitialCapacity = 128;

enum class Shared { Error, Referenced, Go };
enum class Outcome { Error, Written, NotWritten };

class Writer {
 public:
  Writer(Marshal* m, WriteStream* s, int32_t version, PyObject* callback, PyObject* stringMap)
      : m_(m), s_(s), version_(version), callback_(callback), stringMap_(stringMap) {}
  ~Writer() {
    for (auto& entry : seen_) Py_DECREF(entry.first);
    for (RowHit& hit : rowHits_) Py_XDECREF(hit.key);
    Py_XDECREF(pickler_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool Header(bool useChecksum);
  // `held` is 1 when the caller holds a reference of its own to x for the call.
  bool Write(PyObject* x, Py_ssize_t held);
  bool Finish();

 private:
  bool Room(Py_ssize_t n) { return WriteStreamReserve(s_, n); }
  void PutByte(uint8_t b) { s_->mBuff[s_->mPos++] = b; }
  template <typename T>
  void Put(T value) {
    std::memcpy(s_->mBuff + s_->mPos, &value, sizeof value);
    s_->mPos += sizeof value;
  }
  void PutTag(uint8_t tag) {
    ++m_->savedCounts[tag & kMask];
    PutByte(tag | pendingFlag_);
    pendingFlag_ = 0;
  }
  // Tag byte and a fixed payload of `extra` bytes to follow.
  bool Tag(uint8_t tag, Py_ssize_t extra = 0) {
    if (!Room(1 + extra)) return false;
    PutTag(tag);
    return true;
  }
  bool Length(Py_ssize_t n) {
    if (!Room(5)) return false;
    if (n < 255) {
      PutByte(static_cast<uint8_t>(n));
    } else {
      PutByte(0xFF);
      Put<int32_t>(static_cast<int32_t>(n));
    }
    return true;
  }
  bool Bytes(uint8_t tag, const void* data, Py_ssize_t n) {
    return Tag(tag) && Length(n) && WriteStreamAppend(s_, data, n);
  }
  bool Mark() {
    if (!Room(1)) return false;
    ++m_->savedCounts[TY_MARK];
    PutByte(TY_MARK);  // never flagged: the reader looks for this exact byte
    return true;
  }
  static bool Eligible(PyObject* x, Py_ssize_t held) { return Py_REFCNT(x) - held >= 2; }
  Shared Check(PyObject* x);
  // The shared check for an object that can occur twice; others go on.
  Shared Share(PyObject* x, Py_ssize_t held) { return Eligible(x, held) ? Check(x) : Shared::Go; }

  bool WriteInt(PyObject* x, Py_ssize_t held);
  bool WriteLong(PyObject* x, Py_ssize_t held);
  bool WriteBytes(PyObject* x, Py_ssize_t held);
  bool WriteUnicode(PyObject* x);
  bool WriteSequence(PyObject* x, Py_ssize_t held, bool isList);
  bool WriteDict(PyObject* x, Py_ssize_t held);
  bool WriteBuffer(PyObject* x, Py_ssize_t held);
  bool WriteStream_(PyObject* x);
  bool WriteRow(PyObject* x);
  Outcome WriteGlobal(PyObject* x, Py_ssize_t held);
  bool WriteGeneric(PyObject* x, Py_ssize_t held);
  Outcome WriteReduce(PyObject* x);
  bool WriteItems(PyObject* items, bool pairs);
  bool WritePickle(PyObject* x);
  void CountString(PyObject* x);

  Marshal* m_;
  WriteStream* s_;
  int32_t version_;
  PyObject* callback_;
  PyObject* stringMap_;
  uint8_t pendingFlag_ = 0;
  int32_t checksumPos_ = -1;
  struct Seen {
    int32_t number;    // version 1: its number; version 0: its slot, 0 while it has none
    int32_t position;  // offset of the tag byte of its first occurrence
  };
  std::unordered_map<PyObject*, Seen> seen_;          // holds a reference to each key
  std::vector<std::pair<int32_t, int32_t>> repeats_;  // version 0: (position, slot)
  PyObject* pickler_ = nullptr;
  // Byte strings found in the string map during this save, by identity: rows are keys of
  // many values, and one comparison beats a lookup that compares equal but distinct bytes.
  // Each key is held, so its address names it for the whole save.
  struct RowHit {
    PyObject* key;
    uint8_t index;
  };
  std::array<RowHit, 64> rowHits_{};
};

// An address as the runtime's "%p" printed it: 16 upper-case hex digits.
struct Address {
  explicit Address(const void* p) {
    std::snprintf(text, sizeof text, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(p));
  }
  char text[24];
};

// An attribute that may be missing: false only on an error other than its absence.
bool LookupAttr(PyObject* x, const char* name, Ref* out) {
  Ref key = Ref::Steal(PyUnicode_InternFromString(name));
  PyObject* raw = nullptr;
  if (!key || _PyObject_LookupAttr(x, key.get(), &raw) < 0) return false;
  *out = Ref::Steal(raw);
  return true;
}

struct DepthGuard {
  explicit DepthGuard(Marshal* m) : m(m) { ++m->depth; }
  ~DepthGuard() { --m->depth; }
  Marshal* m;
};

bool Writer::Header(bool useChecksum) {
  if (!Room(12)) return false;
  if (version_ == 1) {
    PutByte(kHeaderV1);
    PutByte(1);
  } else {
    PutByte(kHeaderV0);
    Put<int32_t>(0);
  }
  if (useChecksum) {
    PutByte(TY_CHECKSUM);
    ++m_->savedCounts[TY_CHECKSUM];
    checksumPos_ = s_->mPos;
    Put<uint32_t>(0);
  }
  return true;
}

bool Writer::Finish() {
  if (!Room(static_cast<Py_ssize_t>(4 * repeats_.size()))) return false;
  if (version_ == 0 && !repeats_.empty()) {
    std::sort(repeats_.begin(), repeats_.end());
    for (const auto& [position, slot] : repeats_) Put<int32_t>(slot);
    const auto count = static_cast<int32_t>(repeats_.size());
    std::memcpy(s_->mBuff + 1, &count, sizeof count);
  }
  if (checksumPos_ >= 0) {
    const int32_t from = checksumPos_ + 4;
    const auto sum =
        static_cast<uint32_t>(adler32(1, s_->mBuff + from, static_cast<uInt>(s_->mPos - from)));
    std::memcpy(s_->mBuff + checksumPos_, &sum, sizeof sum);
  }
  s_->finalized = true;
  return true;
}

Shared Writer::Check(PyObject* x) {
  pendingFlag_ = 0;
  auto [it, inserted] = seen_.try_emplace(x, Seen{0, s_->mPos});
  if (inserted) {
    Py_INCREF(x);
    if (version_ == 1) {
      it->second.number = static_cast<int32_t>(seen_.size() - 1);
      pendingFlag_ = kShared;
    }
    return Shared::Go;
  }
  if (version_ == 0 && it->second.number == 0) {
    it->second.number = static_cast<int32_t>(repeats_.size() + 1);
    s_->mBuff[it->second.position] |= kShared;
    repeats_.emplace_back(it->second.position, it->second.number);
  }
  if (!Room(1)) return Shared::Error;
  ++m_->savedCounts[TY_REFERENCE];
  PutByte(TY_REFERENCE);
  return Length(it->second.number) ? Shared::Referenced : Shared::Error;
}

bool Writer::Write(PyObject* x, Py_ssize_t held) {
  DepthGuard depth(m_);
  if (m_->depth > kMaxDepth) {
    PyErr_Format(PyExc_RuntimeError, kDepth, kMaxDepth);
    return false;
  }
  PyTypeObject* type = Py_TYPE(x);
  if (type == &PyLong_Type) return WriteInt(x, held);
  if (type == &PyBytes_Type) return WriteBytes(x, held);
  if (type == &PyFloat_Type) {
    const double d = PyFloat_AS_DOUBLE(x);
    if (d == 0.0) return Tag(TY_FLOAT_ZERO);
    if (!Tag(TY_FLOAT, 8)) return false;
    Put<double>(d);
    return true;
  }
  if (type == &PyDict_Type) return WriteDict(x, held);
  if (type == &PyList_Type) return WriteSequence(x, held, true);
  if (type == &PyTuple_Type) return WriteSequence(x, held, false);
  if (type == &PyUnicode_Type) return WriteUnicode(x);
  if (x == Py_None) return Tag(TY_NONE);
  if (x == Py_True) return Tag(TY_TRUE);
  if (x == Py_False) return Tag(TY_FALSE);
  if (type == &PyMemoryView_Type) return WriteBuffer(x, held);
  if (type == &MarshalStreamType) return WriteStream_(x);
  if (type == &DBRowType) return WriteRow(x);
  if (type == &PyFunction_Type || type == &PyCFunction_Type) {
    // A function the policy refuses fails here; one that is not reachable by name goes on.
    const Outcome outcome = WriteGlobal(x, held);
    if (outcome != Outcome::NotWritten) return outcome == Outcome::Written;
    PyErr_Clear();
    return WriteGeneric(x, held);
  }
  if (type == &PyType_Type) return WriteGlobal(x, held) == Outcome::Written;
  return WriteGeneric(x, held);
}

bool Writer::WriteInt(PyObject* x, Py_ssize_t held) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
  if (overflow || v < INT32_MIN || v > INT32_MAX) return WriteLong(x, held);
  if (v >= -1 && v <= 1) return Tag(static_cast<uint8_t>(TY_ZERO + v));
  if (v >= -128 && v <= 127) {
    if (!Tag(TY_INT8, 1)) return false;
    Put<int8_t>(static_cast<int8_t>(v));
  } else if (v >= -32768 && v <= 32767) {
    if (!Tag(TY_INT16, 2)) return false;
    Put<int16_t>(static_cast<int16_t>(v));
  } else {
    if (!Tag(TY_INT32, 4)) return false;
    Put<int32_t>(static_cast<int32_t>(v));
  }
  return true;
}

// Two's complement, least significant byte first, in (bits of |x|) / 8 + 1 bytes; a negative
// number drops a top 0xFF byte that the next byte's sign bit makes redundant.
bool Writer::WriteLong(PyObject* x, Py_ssize_t held) {
  if (const Shared shared = Share(x, held); shared != Shared::Go)
    return shared == Shared::Referenced;
  const size_t bits = _PyLong_NumBits(x);
  if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
  if (bits / 8 + 1 > static_cast<size_t>(INT32_MAX)) return PyErr_NoMemory(), false;
  Py_ssize_t n = static_cast<Py_ssize_t>(bits / 8 + 1);
  if (!Tag(TY_LONG) || !Room(5 + n)) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(x), bytes.data(), bytes.size(), 1, 1) < 0)
    return false;
  if (Py_SIZE(x) < 0 && bits > 7 && bytes[n - 1] == 0xFF && (bytes[n - 2] & 0x80)) --n;
  return Length(n) && WriteStreamAppend(s_, bytes.data(), n);
}

void Writer::CountString(PyObject* x) {
  PyObject* stats = m_->statStrings;
  if (!stats || !PyDict_Check(stats) || PyBytes_AS_STRING(x)[0] == 0) return;
  Ref keep = Ref::Borrow(stats);
  long count = 0;
  if (PyObject* current = PyDict_GetItemWithError(stats, x)) {
    count = PyLong_AsLong(current);
  }
  if (PyErr_Occurred()) return PyErr_Clear();
  Ref next = Ref::Steal(PyLong_FromLong(count + 1));
  if (!next || PyDict_SetItem(stats, x, next.get()) != 0) PyErr_Clear();
}

bool Writer::WriteBytes(PyObject* x, Py_ssize_t held) {
  const Py_ssize_t n = PyBytes_GET_SIZE(x);
  const char* data = PyBytes_AS_STRING(x);
  if (n == 0) return Tag(TY_STRING_EMPTY);
  RowHit& hit = rowHits_[(reinterpret_cast<uintptr_t>(x) >> 4) % rowHits_.size()];
  if (n == 1) {
    if (!Tag(TY_STRING_CHAR, 1)) return false;
    PutByte(static_cast<uint8_t>(data[0]));
  } else if (hit.key == x) {
    if (!Tag(TY_STRING_TABLE, 1)) return false;
    PutByte(hit.index);
  } else if (PyObject* index = PyDict_GetItemWithError(stringMap_, x)) {
    const long k = PyLong_AsLong(index);
    if (k == -1 && PyErr_Occurred()) return false;
    if (!Tag(TY_STRING_TABLE, 1)) return false;
    PutByte(static_cast<uint8_t>(k));
    Py_XSETREF(hit.key, Py_NewRef(x));
    hit.index = static_cast<uint8_t>(k);
  } else {
    if (PyErr_Occurred()) return false;
    if (const Shared shared = Share(x, held); shared != Shared::Go)
      return shared == Shared::Referenced;
    if (!Bytes(TY_STRING, data, n)) return false;
  }
  if (m_->statStrings) CountString(x);
  return true;
}

// Lengths count UTF-16 code units; lone surrogates travel as themselves in UTF-16.
bool Writer::WriteUnicode(PyObject* x) {
  const Py_ssize_t chars = PyUnicode_GET_LENGTH(x);
  const int kind = PyUnicode_KIND(x);
  const void* data = PyUnicode_DATA(x);
  Py_ssize_t units = chars;
  if (kind == PyUnicode_4BYTE_KIND)
    for (Py_ssize_t i = 0; i < chars; ++i) units += PyUnicode_READ(kind, data, i) > 0xFFFF;
  if (units == 0) return Tag(TY_UNICODE_EMPTY);
  if (units == 1) {
    if (!Tag(TY_UNICODE_CHAR, 2)) return false;
    Put<uint16_t>(static_cast<uint16_t>(PyUnicode_READ(kind, data, 0)));
    return true;
  }
  if (PyUnicode_IS_ASCII(x)) return Bytes(TY_UNICODE_UTF8, data, chars);
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(x, &size)) {
    if (size < 2 * units) return Bytes(TY_UNICODE_UTF8, utf8, size);
  } else {
    PyErr_Clear();
  }
  if (!Tag(TY_UNICODE_UTF16) || !Length(units) || !Room(2 * units)) return false;
  for (Py_ssize_t i = 0; i < chars; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c > 0xFFFF) {
      c -= 0x10000;
      Put<uint16_t>(static_cast<uint16_t>(0xD800 + (c >> 10)));
      c = 0xDC00 + (c & 0x3FF);
    }
    Put<uint16_t>(static_cast<uint16_t>(c));
  }
  return true;
}

bool Writer::WriteSequence(PyObject* x, Py_ssize_t held, bool isList) {
  const Py_ssize_t n = Py_SIZE(x);
  if (n == 0) return Tag(isList ? TY_LIST_EMPTY : TY_TUPLE_EMPTY);
  if (const Shared shared = Share(x, held); shared != Shared::Go)
    return shared == Shared::Referenced;
  if (n == 1) {
    if (!Tag(isList ? TY_LIST_1 : TY_TUPLE_1)) return false;
  } else if (n == 2 && !isList) {
    if (!Tag(TY_TUPLE_2)) return false;
  } else if (!Tag(isList ? TY_LIST : TY_TUPLE) || !Length(n)) {
    return false;
  }
  if (!isList) {
    // A tuple's items live as long as the tuple, which our caller holds.
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!Write(PyTuple_GET_ITEM(x, i), 0)) return false;
    return true;
  }
  // Python code run for one item may change the list: each item is held while written.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyList_GET_SIZE(x) != n) {
      PyErr_SetString(PyExc_RuntimeError, kListChanged);
      return false;
    }
    Ref item = Ref::Borrow(PyList_GET_ITEM(x, i));
    if (!Write(item.get(), 1)) return false;
  }
  return true;
}

// Pairs value first. The dict's version tells whether Python code run while writing an entry
// changed it; key and value are held across that code.
bool Writer::WriteDict(PyObject* x, Py_ssize_t held) {
  if (const Shared shared = Share(x, held); shared != Shared::Go)
    return shared == Shared::Referenced;
  const Py_ssize_t n = PyDict_GET_SIZE(x);
  if (!Tag(TY_DICT) || !Length(n)) return false;
  auto* dict = reinterpret_cast<PyDictObject*>(x);
  const uint64_t version = dict->ma_version_tag;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(x, &pos, &key, &value)) {
    Ref k = Ref::Borrow(key), v = Ref::Borrow(value);
    if (!Write(v.get(), 1) || !Write(k.get(), 1)) return false;
    if (dict->ma_version_tag != version) {
      PyErr_SetString(PyExc_RuntimeError, kDictChanged);
      return false;
    }
  }
  return true;
}

bool Writer::WriteBuffer(PyObject* x, Py_ssize_t held) {
  if (const Shared shared = Share(x, held); shared != Shared::Go)
    return shared == Shared::Referenced;
  Py_buffer view;
  if (PyObject_GetBuffer(x, &view, PyBUF_SIMPLE) != 0) return false;
  const bool ok = Bytes(TY_STRING, view.buf, view.len);
  PyBuffer_Release(&view);
  return ok;
}

bool Writer::WriteStream_(PyObject* x) {
  auto* inner = reinterpret_cast<WriteStream*>(x);
  if (!inner->finalized) {
    PyErr_SetString(PyExc_RuntimeError, kBufferNotReady);
    return false;
  }
  return Bytes(TY_STREAM, inner->mBuff, inner->mPos);
}

// The descriptor, the coded fixed part as length-prefixed bytes, then one value a slot; rows
// take no shared check. What Python code run for a value may change is held meanwhile.
bool Writer::WriteRow(PyObject* x) {
  auto* row = reinterpret_cast<DBRow*>(x);
  Ref header = Ref::Borrow(reinterpret_cast<PyObject*>(row->header));
  if (!Tag(TY_DBROW) || !Write(header.get(), 1)) return false;
  const auto fixed = static_cast<size_t>(DBRowLayoutOf(row).fixedSize);
  uint8_t local[256];
  std::vector<uint8_t> large;
  uint8_t* code = local;
  if (DBRowRLEBound(fixed) > sizeof local) {
    large.resize(DBRowRLEBound(fixed));
    code = large.data();
  }
  const auto n = static_cast<Py_ssize_t>(DBRowEncodeFixed(row, code));
  if (!Length(n) || !WriteStreamAppend(s_, code, n)) return false;
  for (int32_t i = 0; i < DBRowLayoutOf(row).objectCount; ++i) {
    Ref slot = Ref::Borrow(DBRowSlots(row)[i]);
    if (!Write(slot.get(), 1)) return false;
  }
  return true;
}

// By name: the name must resolve, under the policy, to x itself. The name is resolved before
// the shared check, so a failure here leaves no trace in the stream.
Outcome Writer::WriteGlobal(PyObject* x, Py_ssize_t held) {
  Ref name = Ref::Steal(PyObject_GetAttrString(x, "__name__"));
  if (!name) return Outcome::NotWritten;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_RuntimeError, kNameNotString);
    return Outcome::NotWritten;
  }
  Ref module;
  if (!LookupAttr(x, "__module__", &module)) return Outcome::NotWritten;
  Ref full;
  if (module) {
    if (!PyUnicode_Check(module.get())) {
      PyErr_SetString(PyExc_RuntimeError, kModuleNotString);
      return Outcome::NotWritten;
    }
    full = Ref::Steal(PyUnicode_FromFormat("%U.%U", module.get(), name.get()));
  } else {
    full = name;
  }
  if (!full) return Outcome::Error;
  bool refused = false;
  Ref found = Ref::Steal(MarshalResolve(m_, full.get(), &refused));
  if (!found) return refused ? Outcome::Error : Outcome::NotWritten;
  if (found.get() != x) {
    const Address address(x);
    const char* text = PyUnicode_AsUTF8(full.get());
    if (!text) return Outcome::Error;
    PyErr_Format(PyExc_RuntimeError, kNotSame, text, address.text);
    return Outcome::NotWritten;
  }
  if (const Shared shared = Share(x, held); shared != Shared::Go)
    return shared == Shared::Referenced ? Outcome::Written : Outcome::Error;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(full.get(), &size);
  if (!utf8) return Outcome::Error;
  return Bytes(TY_GLOBAL, utf8, size) ? Outcome::Written : Outcome::Error;
}

// Objects without a tag of their own: a class by name, the shared check, the save callback,
// the reduce protocol, and as a last resort the stream's pickler.
bool Writer::WriteGeneric(PyObject* x, Py_ssize_t held) {
  if (PyType_Check(x)) {
    const Outcome outcome = WriteGlobal(x, held);
    if (outcome != Outcome::NotWritten) return outcome == Outcome::Written;
    PyErr_Clear();
  }
  if (const Shared shared = Share(x, held); shared != Shared::Go)
    return shared == Shared::Referenced;
  if (callback_) {
    Ref result;
    {
      MarshalTimerContext context("Marshal::SaveCallback");
      result = Ref::Steal(PyObject_CallOneArg(callback_, x));
    }
    if (!result) return false;
    if (result.get() != Py_None) return Tag(TY_CALLBACK) && Write(result.get(), 0);
  }
  const Outcome reduced = WriteReduce(x);
  if (reduced != Outcome::NotWritten) return reduced == Outcome::Written;
  return WritePickle(x);
}

Outcome Writer::WriteReduce(PyObject* x) {
  Ref r = Ref::Steal(PyObject_CallMethod(x, "__reduce_ex__", "i", 2));
  if (!r) {
    PyErr_Clear();
    r = Ref::Steal(PyObject_CallMethod(x, "__reduce__", nullptr));
    if (!r) {
      PyErr_Clear();
      return Outcome::NotWritten;
    }
  }
  if (!PyTuple_Check(r.get())) return Outcome::NotWritten;
  Py_ssize_t n = PyTuple_GET_SIZE(r.get());
  while (n > 0 && PyTuple_GET_ITEM(r.get(), n - 1) == Py_None) --n;
  if (n < 2 || n > 5) return Outcome::NotWritten;
  PyObject* callable = PyTuple_GET_ITEM(r.get(), 0);
  PyObject* args = PyTuple_GET_ITEM(r.get(), 1);
  if (!PyCallable_Check(callable) || !PyTuple_Check(args)) return Outcome::NotWritten;
  Ref name;
  if (!LookupAttr(callable, "__name__", &name)) PyErr_Clear();
  const bool newObject = name && PyUnicode_Check(name.get()) &&
                         PyUnicode_CompareWithASCIIString(name.get(), "__newobj__") == 0;
  PyObject* state = n >= 3 ? PyTuple_GET_ITEM(r.get(), 2) : Py_None;
  Ref listItems = Ref::Borrow(n >= 4 ? PyTuple_GET_ITEM(r.get(), 3) : Py_None);
  Ref dictItems = Ref::Borrow(n >= 5 ? PyTuple_GET_ITEM(r.get(), 4) : Py_None);
  Ref payload;
  if (newObject)
    payload = Ref::Steal(state == Py_None ? PyTuple_Pack(1, args) : PyTuple_Pack(2, args, state));
  else
    payload = Ref::Steal(state == Py_None ? PyTuple_Pack(2, callable, args)
                                          : PyTuple_Pack(3, callable, args, state));
  // The payload holds what it needs: what only the reduction held stays unshared.
  r = Ref();
  if (!payload || !Tag(newObject ? TY_NEWOBJ : TY_REDUCE) || !Write(payload.get(), 0) ||
      !WriteItems(listItems.get(), false) || !WriteItems(dictItems.get(), true))
    return Outcome::Error;
  return Outcome::Written;
}

// The items a reduction hands over: values, or (key, value) pairs written key first; each run
// ends with the marker.
bool Writer::WriteItems(PyObject* items, bool pairs) {
  if (items != Py_None) {
    Ref iterator = Ref::Steal(PyObject_GetIter(items));
    if (!iterator) return false;
    while (Ref item = Ref::Steal(PyIter_Next(iterator.get()))) {
      if (!pairs) {
        if (!Write(item.get(), 0)) return false;
        continue;
      }
      if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, kTwoTuple);
        return false;
      }
      if (!Write(PyTuple_GET_ITEM(item.get(), 0), 0) || !Write(PyTuple_GET_ITEM(item.get(), 1), 0))
        return false;
    }
    if (PyErr_Occurred()) return false;
  }
  return Mark();
}

// One pickler a stream, so that its memo spans every pickled value of the stream.
bool Writer::WritePickle(PyObject* x) {
  const Address address(x);
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0, kPickleFallback, address.text,
                      Py_TYPE(x)->tp_name);
  if (!pickler_) {
    pickler_ = PyObject_CallFunction(m_->pickler, "Oi", reinterpret_cast<PyObject*>(s_), 2);
    if (!pickler_) return false;
  }
  if (!Tag(TY_PICKLE)) return false;
  Ref result = Ref::Steal(PyObject_CallMethod(pickler_, "dump", "O", x));
  return static_cast<bool>(result);
}

}  // namespace

PyObject* Marshal::Save(PyObject* object, PyObject* callback, bool useChecksum, int32_t version,
                        PyObject* stringMap) {
  Marshal* m = MarshalSingleton();
  if (!m) return nullptr;
  MarshalTimerContext context("Marshal::Save");
  Ref stream = Ref::Steal(reinterpret_cast<PyObject*>(WriteStreamNew(kInitialCapacity)));
  if (!stream) return nullptr;
  auto* s = reinterpret_cast<WriteStream*>(stream.get());
  Ref keepMap = Ref::Borrow(stringMap);
  MarshalFieldSwap swap(&m->stringTable, stringMap);
  {
    Writer writer(m, s, version, callback, m->stringTable);
    if (!writer.Header(useChecksum) || !writer.Write(object, 0)) return nullptr;
    const int32_t before = s->mPos;
    if (!writer.Finish()) return nullptr;
    m->mapBytes += static_cast<uint32_t>(s->mPos - before);
  }
  m->bytesSaved += static_cast<uint32_t>(s->mPos);
  return stream.release();
}
