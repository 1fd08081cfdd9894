// The reader: a stream back into one Python value. Every read is checked against the bytes
// left before anything is allocated; nesting is bounded; names resolve only under the policy.
#define PY_SSIZE_T_CLEAN  // "#" lengths are Py_ssize_t, before Python.h is first seen
#include "net/marshal/MarshalReader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "IVellPaths.h"
#include "PlatformCacheFile.h"
#include "PlatformFile.h"
#include "PyCpp.h"
#include "VellClass.h"
#include "net/db/DBErrors.h"
#include "net/db/DBRow.h"
#include "net/marshal/Marshal.h"
#include "net/marshal/MarshalErrors.h"
#include "net/marshal/MarshalPolicy.h"
#include "net/marshal/MarshalStream.h"
#include "net/marshal/MarshalTimer.h"
#include "python/VellPyErrors.h"

using namespace MarshalTag;
using namespace MarshalText;
using PyCpp::Ref;

namespace {

// ReadObject calls itself for nested values, so this bounds the use of the C stack. The root is at
// depth 1; depth 1024 still reads and 1025 fails.
constexpr int32_t kMaxDepth = 1024;
constexpr Py_ssize_t kInternLimit = 30;
// The name is fixed, so each dump replaces the one before it.
constexpr const char* kDumpPath = "cache:/bogus_stream.marshal";

// Byte strings of up to 30 bytes met in one load, shared: open addressing over the bytes,
// each slot keeping its hash so that a probe rarely touches the object. The first 2,048
// distinct ones are kept: repeated keys are few, and a small table stays in the cache (one
// sized for every string of a large load costs more in page faults than sharing saves).
class InternCache {
 public:
  // An occupied slot owns one reference of its own. Callers got separate ones, so the strings
  // outlive the cache.
  ~InternCache() {
    for (const Slot& slot : slots_) Py_XDECREF(slot.object);
  }
  // Returns a new reference whether the string was found, added or left unshared, so the caller
  // need not know which; null means the allocation failed.
  PyObject* Get(const char* data, Py_ssize_t n) {
    // Growing comes before the mask is computed: an empty table has 0 * 2 >= 0 and becomes 64
    // slots, so the mask is never taken from size 0. Staying at most half full also guarantees a
    // free slot where a probe ends.
    if (used_ * 2 >= slots_.size() && slots_.size() < kMaxSlots) Grow();
    const size_t hash = Hash(data, n);
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    for (int probes = 0; slots_[i].object; i = (i + 1) & mask, ++probes) {
      PyObject* o = slots_[i].object;
      if (slots_[i].hash == hash && PyBytes_GET_SIZE(o) == n &&
          std::memcmp(PyBytes_AS_STRING(o), data, static_cast<size_t>(n)) == 0)
        return Py_NewRef(o);
      // Input made to collide gets its own objects rather than long searches.
      if (probes == kMaxProbes) return PyBytes_FromStringAndSize(data, n);
    }
    // The loop ended on a free slot, so i is where the new string belongs. At 2,048 entries in
    // 4,096 slots the string is returned without being kept.
    PyObject* made = PyBytes_FromStringAndSize(data, n);
    if (!made || used_ * 2 >= slots_.size()) return made;
    slots_[i] = {hash, Py_NewRef(made)};
    ++used_;
    return made;
  }

 private:
  struct Slot {
    size_t hash;
    PyObject* object;
  };
  // Every byte counts (the last word overlaps when the length is not a multiple of 8).
  static size_t Hash(const char* p, Py_ssize_t n) {
    // The copy allows a word to start at any address, since strings in the stream are not aligned.
    auto word = [p](Py_ssize_t at) {
      uint64_t w;
      std::memcpy(&w, p + at, 8);
      return w;
    };
    uint64_t h = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
    if (n >= 8) {
      // For 20 bytes the loop takes the words at 0 and 8, and the last word starts at 12, so bytes
      // 12 to 15 are mixed twice. For 16 bytes the words are at 0 and 8 with no overlap.
      for (Py_ssize_t at = 0; at + 8 < n; at += 8) h = (h ^ word(at)) * 0xBF58476D1CE4E5B9ull;
      h = (h ^ word(n - 8)) * 0x94D049BB133111EBull;
    } else {
      for (Py_ssize_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 0x100000001B3ull;
    }
    // A multiplication carries upward only, while the slot is chosen by the low bits, so the high
    // half is folded down first.
    return static_cast<size_t>(h ^ (h >> 31));
  }
  // Doubles the table and places the entries again by their kept hashes, without reading the
  // strings. The references move with the slots, so no count changes.
  void Grow() {
    std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2), Slot{0, nullptr});
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (!slot.object) continue;
      // Entries differ from one another already, so the first free slot will do and no bytes are
      // compared.
      size_t i = slot.hash & mask;
      while (slots_[i].object) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }
  static constexpr int kMaxProbes = 16;
  static constexpr size_t kMaxSlots = 4096;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// A Python object, so that it can be the file an unpickler reads from: `read` and `readline`
// only (an unpickler given `peek` would read ahead past its pickle).
struct ReadStream {
  // The singleton is borrowed: the destructor does not release it.
  PyObject_HEAD Marshal* m;
  PyObject* callback;
  // The input is borrowed, not copied, so the caller must keep these bytes alive and unchanged
  // until the load ends.
  const uint8_t* base;
  Py_ssize_t length;
  // Where values stop. It equals length until ReadHeader cuts off a version 0 map, which lies at
  // the end of the stream.
  Py_ssize_t end;
  Py_ssize_t position;
  // Each filled entry owns a reference; null marks a place that is reserved while its value is
  // still being read.
  std::vector<PyObject*>* shared;
  const uint8_t* map;
  // Counts the map entries used so far; each stored value of a version 0 stream takes the next
  // one.
  int32_t nextMap;
  int32_t mapCount;
  // Offset of the first byte after the checksum, or -1 before one is met.
  Py_ssize_t checksumStart;
  uint32_t checksum;
  bool hadChecksum;
  int32_t version;
  int32_t depth;
  PyObject* unpickler;
  // Kept apart from the other unpickler because its memo is cleared before each pickle, which
  // would lose what earlier shared pickles remembered.
  PyObject* freshUnpickler;
  InternCache* interned;
  // Stored tuples still being read, at their depth, and the lists, dicts and calls open around
  // the current value, by depth. A tuple may be reached from inside itself only when the first
  // of these inside it is a list or a dict: through tuples alone, or through what a call
  // returns, it could hold itself, and hashing it would never end.
  std::unordered_map<PyObject*, int32_t>* openTuples;
  // Used as a stack, so the depths ascend; the binary search in ReadReference depends on that.
  std::vector<std::pair<int32_t, bool>>* around;  // (depth, is a list or dict)
};

using Reader = PyObject* (*)(ReadStream* r, bool flagged);
// Indexed by the tag without its shared flag; null marks a tag that no reader handles.
Reader s_readers[kTagCount];
// Null until the first pickle is met, then kept for the life of the process together with the two
// mappings.
PyObject* s_unpicklerClass = nullptr;
PyObject* s_nameMapping = nullptr;
PyObject* s_importMapping = nullptr;

PyObject* ReadObject(ReadStream* r);

// The bounds rule; count x size in 64 bits.
bool Need(ReadStream* r, int64_t count, int64_t size) {
  // A long-form length is a signed 32-bit number, so negative counts do arrive here; the bounds
  // test below would let them pass.
  if (count < 0) {
    PyErr_Format(PyExc_RuntimeError, kNegativeCount, static_cast<int>(count));
    return false;
  }
  // Measured to end rather than length, so a version 0 map can never be read as values.
  const Py_ssize_t left = r->end - r->position;
  // In 32 bits, 2,147,483,647 units of 2 bytes would wrap to -2 and pass; in 64 bits the product
  // is 4,294,967,294 and is refused.
  if (count * size <= left) return true;
  PyErr_Format(PyExc_RuntimeError, kShortRead, static_cast<int>(count), static_cast<int>(size),
               static_cast<size_t>(left));
  return false;
}

template <typename T>
bool Take(ReadStream* r, T* out) {
  // On failure the position stays where it was, so the reported stopping point is the start of the
  // value that did not fit.
  if (!Need(r, 1, sizeof(T))) return false;
  std::memcpy(out, r->base + r->position, sizeof(T));
  r->position += sizeof(T);
  return true;
}

// Lengths 0 to 254 take one byte; 0xFF announces a four-byte one, so 300 takes five bytes. The
// result may be negative, so a caller must check it with Need or by itself before using it.
bool Length(ReadStream* r, int32_t* out) {
  uint8_t b;
  if (!Take(r, &b)) return false;
  if (b != 0xFF) {
    *out = b;
    return true;
  }
  return Take(r, out);
}

// A compact length and that many bytes; *data points into the stream.
bool Span(ReadStream* r, const char** data, int32_t* n) {
  if (!Length(r, n) || !Need(r, *n, 1)) return false;
  *data = reinterpret_cast<const char*>(r->base + r->position);
  r->position += *n;
  return true;
}

// The shared table: Store a finished value, Reserve a place before a payload, Fill it after.
Py_ssize_t Reserve(ReadStream* r) {
  // Gives a value its table index. In version 0 the map names it, counting from one (entry 3 is
  // index 2); in other versions it is the order in which flagged values begin.
  if (r->version != 0) {
    // An index is handed out rather than a pointer, because later values make the vector grow and
    // move.
    r->shared->push_back(nullptr);
    return static_cast<Py_ssize_t>(r->shared->size() - 1);
  }
  if (r->nextMap >= r->mapCount) {
    PyErr_SetString(PyExc_RuntimeError, kTableOverflow);
    return -1;
  }
  // ReadHeader has already checked that the entry lies between 1 and mapCount, so the result is a
  // valid index.
  int32_t slot;
  std::memcpy(&slot, r->map + 4 * r->nextMap++, 4);
  return slot - 1;
}

// The table takes its own reference and releases what the entry held before; the caller keeps its
// reference.
void Fill(ReadStream* r, Py_ssize_t index, PyObject* o) {
  PyObject*& entry = (*r->shared)[static_cast<size_t>(index)];
  Py_XSETREF(entry, Py_NewRef(o));
}

bool Store(ReadStream* r, PyObject* o) {
  const Py_ssize_t index = Reserve(r);
  if (index < 0) return false;
  Fill(r, index, o);
  return true;
}

// Stores o when the tag carried the flag; on failure o is released.
PyObject* Stored(ReadStream* r, bool flagged, PyObject* o) {
  // A null passes straight through with its error, so readers can hand over the result of a
  // constructor unchecked.
  if (o && flagged && !Store(r, o)) Py_CLEAR(o);
  return o;
}

// Keeps an outer value's place ahead of the values inside it: a flagged instance takes index 0 and
// a flagged string in its state index 1. An index of -2 means the value is not shared and -1 means
// that reserving failed with an error set.
struct Reservation {
  Reservation(ReadStream* r, bool flagged) : r(r), index(flagged ? Reserve(r) : -2) {}
  bool failed() const { return index == -1; }
  void Fill(PyObject* o) const {
    if (index >= 0) ::Fill(r, index, o);
  }
  ReadStream* r;
  Py_ssize_t index;
};

PyObject* Cached(PyObject* o) {
  return Py_NewRef(o);
}

// Readers that leave the flag unnamed ignore it: such a value takes no table index and, in version
// 0, uses up no map entry.
PyObject* ReadNone(ReadStream*, bool) {
  Py_RETURN_NONE;
}
PyObject* ReadTrue(ReadStream*, bool) {
  Py_RETURN_TRUE;
}
PyObject* ReadFalse(ReadStream*, bool) {
  Py_RETURN_FALSE;
}
PyObject* ReadMinusOne(ReadStream* r, bool) {
  return Cached(r->m->cachedMinusOne);
}
PyObject* ReadZero(ReadStream* r, bool) {
  return Cached(r->m->cachedZero);
}
PyObject* ReadOne(ReadStream* r, bool) {
  return Cached(r->m->cachedOne);
}
PyObject* ReadFloatZero(ReadStream* r, bool) {
  return Cached(r->m->cachedFloatZero);
}
PyObject* ReadStringEmpty(ReadStream* r, bool) {
  return Cached(r->m->cachedEmpty);
}
PyObject* ReadTupleEmpty(ReadStream*, bool) {
  return PyTuple_New(0);
}
PyObject* ReadListEmpty(ReadStream*, bool) {
  return PyList_New(0);
}
PyObject* ReadUnicodeEmpty(ReadStream*, bool) {
  return PyUnicode_New(0, 0);
}

template <typename T>
PyObject* ReadInt(ReadStream* r, bool) {
  T v;
  if (!Take(r, &v)) return nullptr;
  // A C long has only 32 bits on Windows, so 64-bit values go through long long.
  if constexpr (sizeof(T) == 8)
    return PyLong_FromLongLong(v);
  else
    return PyLong_FromLong(v);
}

PyObject* ReadFloat(ReadStream* r, bool) {
  double v;
  return Take(r, &v) ? PyFloat_FromDouble(v) : nullptr;
}

PyObject* ReadStringChar(ReadStream* r, bool) {
  char c;
  return Take(r, &c) ? PyBytes_FromStringAndSize(&c, 1) : nullptr;
}

PyObject* ReadStringShort(ReadStream* r, bool) {
  uint8_t n;
  // The length here is a plain byte without the long form, so 0xFF means 255 bytes.
  if (!Take(r, &n) || !Need(r, n, 1)) return nullptr;
  const auto* data = reinterpret_cast<const char*>(r->base + r->position);
  r->position += n;
  return PyBytes_FromStringAndSize(data, n);
}

PyObject* ReadString(ReadStream* r, bool flagged) {
  const char* data;
  int32_t n;
  if (!Span(r, &data, &n)) return nullptr;
  // Bytes cannot change, so equal short strings can share one object. A flagged string still takes
  // its own table entry, even when the object came from the cache.
  PyObject* o = n <= kInternLimit ? r->interned->Get(data, n) : PyBytes_FromStringAndSize(data, n);
  return Stored(r, flagged, o);
}

// Rows count from one, so index 1 is the first row and 0 is invalid. The rows are read with
// unchecked list macros, so stringTableRev must be a list for the whole load.
PyObject* ReadStringTable(ReadStream* r, bool) {
  uint8_t index;
  if (!Take(r, &index)) return nullptr;
  PyObject* rows = r->m->stringTableRev;
  if (index == 0 || index > PyList_GET_SIZE(rows)) {
    PyErr_Format(PyExc_RuntimeError, kBadStringIndex, index);
    return nullptr;
  }
  return Py_NewRef(PyList_GET_ITEM(rows, index - 1));
}

PyObject* ReadUnicodeChar(ReadStream* r, bool) {
  uint16_t unit;
  // A lone surrogate is accepted here, just as ReadUtf16 accepts it.
  return Take(r, &unit) ? PyUnicode_FromOrdinal(unit) : nullptr;
}

PyObject* ReadUtf16(ReadStream* r, bool) {
  int32_t n;
  // The length counts 16-bit units, not bytes or characters: a character outside the basic plane
  // counts as two units and takes four bytes.
  if (!Length(r, &n) || !Need(r, n, 2)) return nullptr;
  const auto* data = reinterpret_cast<const char*>(r->base + r->position);
  r->position += 2 * static_cast<Py_ssize_t>(n);
  // A fixed little-endian order also makes the decoder keep a leading byte order mark as a
  // character instead of consuming it.
  int order = -1;
  return PyUnicode_DecodeUTF16(data, 2 * static_cast<Py_ssize_t>(n), "surrogatepass", &order);
}

PyObject* ReadUtf8(ReadStream* r, bool) {
  const char* data;
  int32_t n;
  return Span(r, &data, &n) ? PyUnicode_DecodeUTF8(data, n, nullptr) : nullptr;
}

PyObject* ReadLong(ReadStream* r, bool flagged) {
  const char* data;
  int32_t n;
  if (!Span(r, &data, &n)) return nullptr;
  // The bytes are little-endian two's complement: FF alone is -1, while FF 00 is 255. The last
  // byte therefore carries the sign.
  PyObject* o = n == 0 ? PyLong_FromLong(0)
                       : _PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(data),
                                               static_cast<size_t>(n), 1, 1);
  return Stored(r, flagged, o);
}

// Tuple is a stored tuple, Breaker a list or a dict, Call an instance, a reduction or a callback.
// A tuple that is not stored is None, since no reference can name it.
enum class Open { None, Tuple, Breaker, Call };

// Registers a container for as long as its items are read.
class OpenContainer {
 public:
  OpenContainer(ReadStream* r, PyObject* o, Open kind) : r_(r), o_(o), kind_(kind) {
    if (kind == Open::Tuple) r->openTuples->emplace(o, r->depth);
    // Lists, dicts and calls matter only inside a tuple that is open.
    around_ = (kind == Open::Breaker || kind == Open::Call) && !r->openTuples->empty();
    // The choice is kept in around_, so the destructor pops only what this object pushed.
    if (around_) r->around->emplace_back(r->depth, kind == Open::Breaker);
  }
  ~OpenContainer() {
    // The map is keyed by address, so the entry must go before the tuple can be freed.
    // ReadSequence declares its guard after its Ref for that reason: the guard is destroyed first.
    if (kind_ == Open::Tuple) r_->openTuples->erase(o_);
    if (around_) r_->around->pop_back();
  }
  OpenContainer(const OpenContainer&) = delete;
  OpenContainer& operator=(const OpenContainer&) = delete;

 private:
  ReadStream* r_;
  PyObject* o_;
  Open kind_;
  bool around_;
};

// A stored tuple or list is filled with None first, so code that sees it early through a
// reference finds no holes; one that is not stored is seen by nobody until it is complete.
PyObject* ReadSequence(ReadStream* r, bool flagged, Py_ssize_t n, bool isList) {
  // Builds at full length and fills in place. A stored container enters the table before its items
  // are read, which gives it the lower index and lets a list contain itself.
  Ref o = Ref::Steal(isList ? PyList_New(n) : PyTuple_New(n));
  if (!o) return nullptr;
  if (flagged) {
    PyObject** items = isList ? reinterpret_cast<PyListObject*>(o.get())->ob_item
                              : reinterpret_cast<PyTupleObject*>(o.get())->ob_item;
    for (Py_ssize_t i = 0; i < n; ++i) items[i] = Py_NewRef(Py_None);
    if (!Store(r, o.get())) return nullptr;
  } else {
    PyObject_GC_UnTrack(o.get());  // out of the collector's lists until it has no holes
  }
  OpenContainer open(r, o.get(), isList ? Open::Breaker : flagged ? Open::Tuple : Open::None);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = ReadObject(r);
    if (!item) return nullptr;
    if (isList) {
      if (PyList_GET_SIZE(o.get()) <= i) {  // shrunk by code that saw it early: keep appending
        // Append takes its own reference, so the one from ReadObject is released whether it
        // succeeds or not.
        const int failed = PyList_Append(o.get(), item);
        Py_DECREF(item);
        if (failed) return nullptr;
        continue;
      }
      // The old entry may be None, null in a list that is not stored, or something put there by
      // code that saw the list early; this releases whichever it is.
      Py_XSETREF(PyList_GET_ITEM(o.get(), i), item);
      continue;
    }
    // ReadReference stops the direct case, but a call can still return the tuple. In T = ([T],
    // callback(that list)) the first reference is allowed through the list, and a callback
    // returning the list's first item brings T back here.
    if (item == o.get()) {
      Py_DECREF(item);
      PyErr_SetString(PyExc_RuntimeError, kSelfTuple);
      return nullptr;
    }
    Py_XSETREF(PyTuple_GET_ITEM(o.get(), i), item);
  }
  // All items are in place now, so the collector may walk the container again.
  if (!flagged) PyObject_GC_Track(o.get());
  return o.release();
}

PyObject* ReadCounted(ReadStream* r, bool flagged, bool isList) {
  int32_t n;
  // An item takes at least one byte, so a list claiming a million items with 20 bytes left is
  // refused before anything is allocated.
  if (!Length(r, &n) || !Need(r, n, 1)) return nullptr;
  return ReadSequence(r, flagged, n, isList);
}
PyObject* ReadTuple(ReadStream* r, bool flagged) {
  return ReadCounted(r, flagged, false);
}
PyObject* ReadList(ReadStream* r, bool flagged) {
  return ReadCounted(r, flagged, true);
}
// The tag itself gives the size, so there is no count to read; a missing item fails inside
// ReadObject.
PyObject* ReadTuple1(ReadStream* r, bool flagged) {
  return ReadSequence(r, flagged, 1, false);
}
PyObject* ReadTuple2(ReadStream* r, bool flagged) {
  return ReadSequence(r, flagged, 2, false);
}
PyObject* ReadList1(ReadStream* r, bool flagged) {
  return ReadSequence(r, flagged, 1, true);
}

PyObject* ReadDict(ReadStream* r, bool flagged) {
  int32_t n;
  // An entry needs at least two bytes, one for the value and one for the key.
  if (!Length(r, &n) || !Need(r, n, 2)) return nullptr;
  Ref d = Ref::Steal(_PyDict_NewPresized(n));
  if (!d || (flagged && !Store(r, d.get()))) return nullptr;
  OpenContainer open(r, d.get(), Open::Breaker);
  for (int32_t i = 0; i < n; ++i) {
    // The value comes before its key in the stream; reading them the other way round would swap
    // them. A repeated key keeps the last value.
    Ref value = Ref::Steal(ReadObject(r));
    if (!value) return nullptr;
    Ref key = Ref::Steal(ReadObject(r));
    if (!key || PyDict_SetItem(d.get(), key.get(), value.get()) != 0) return nullptr;
  }
  return d.release();
}

// A name from the stream: a str, or bytes taken as UTF-8.
PyObject* NameText(PyObject* name) {
  if (PyUnicode_Check(name)) return Py_NewRef(name);
  if (PyBytes_Check(name))
    return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name), nullptr);
  PyErr_SetString(PyExc_RuntimeError, kExpectedString);
  return nullptr;
}

// The key is not even built when statistics are off. The format must hold exactly one %U for the
// name.
bool Count(ReadStream* r, const char* format, PyObject* name) {
  if (!r->m->statGlobals) return true;
  Ref key = Ref::Steal(PyUnicode_FromFormat(format, name));
  return key && MarshalCountGlobal(r->m, key.get());
}

PyObject* ReadGlobal(ReadStream* r, bool flagged) {
  const char* data;
  int32_t n;
  if (!Span(r, &data, &n)) return nullptr;
  Ref name = Ref::Steal(PyUnicode_DecodeUTF8(data, n, nullptr));
  if (!name) return nullptr;
  Ref found = Ref::Steal(MarshalResolve(r->m, name.get()));
  // Counting comes after resolving, so a refused name leaves no count. MarshalFindGlobal, used by
  // pickles, counts before it looks the name up.
  if (!found || !Count(r, "TY_GLOBAL: %U", name.get())) return nullptr;
  return Stored(r, flagged, found.release());
}

// State as the reduce protocol hands it: through __setstate__, else into __dict__ (and slots,
// for the (dict, slots) form).
bool ApplyState(PyObject* o, PyObject* state, const char* context) {
  // None stands for no state at all, so __setstate__ is not called with it.
  if (state == Py_None) return true;
  Ref setstate;
  {
    PyObject* raw = nullptr;
    // A missing attribute gives null without an error; a negative result means that the lookup
    // itself raised.
    if (_PyObject_LookupAttr(o, PyUnicode_InternFromString("__setstate__"), &raw) < 0) return false;
    setstate = Ref::Steal(raw);
  }
  if (setstate) {
    MarshalTimerContext timer(context);
    return static_cast<bool>(Ref::Steal(PyObject_CallOneArg(setstate.get(), state)));
  }
  PyObject* slots = nullptr;
  // Reached only without __setstate__, which receives such a pair whole. Here a tuple of two is
  // split into the dict part and the slots part.
  if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2) {
    slots = PyTuple_GET_ITEM(state, 1);
    state = PyTuple_GET_ITEM(state, 0);
  }
  // With (None, slots) the __dict__ is never asked for, so objects that have only slots can be
  // restored.
  if (state != Py_None) {
    Ref dict = Ref::Steal(PyObject_GetAttrString(o, "__dict__"));
    if (!dict) return false;
    if (!PyDict_Check(dict.get()) || !PyDict_Check(state)) {
      PyErr_SetString(PyExc_TypeError, "state is not a dictionary");
      return false;
    }
    if (PyDict_Update(dict.get(), state) != 0) return false;
  }
  if (slots && slots != Py_None) {
    if (!PyDict_Check(slots)) {
      PyErr_SetString(PyExc_TypeError, "slot state is not a dictionary");
      return false;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(slots, &pos, &k, &v)) {
      // Setting an attribute may run script code that changes the slots dict, so both are held in
      // a Ref during the call.
      Ref key = Ref::Borrow(k), value = Ref::Borrow(v);
      if (PyObject_SetAttr(o, key.get(), value.get()) != 0) return false;
    }
  }
  return true;
}

// Reads a class name, makes the object with __new__ alone, so __init__ does not run, and then
// reads and applies its state.
PyObject* ReadInstance(ReadStream* r, bool flagged) {
  Reservation slot(r, flagged);
  if (slot.failed()) return nullptr;
  // While this is open, a reference in the state to a tuple directly around the instance is
  // refused. One to a tuple further out, with a list in between, still works.
  OpenContainer call(r, nullptr, Open::Call);
  Ref raw = Ref::Steal(ReadObject(r));
  if (!raw) return nullptr;
  Ref name = Ref::Steal(NameText(raw.get()));
  if (!name) return nullptr;
  Ref cls = Ref::Steal(MarshalResolve(r->m, name.get()));
  if (!cls) return nullptr;
  if (!PyType_Check(cls.get())) {
    Ref nameRepr = Ref::Steal(PyObject_Repr(name.get()));
    Ref typeRepr = Ref::Steal(PyObject_Repr(reinterpret_cast<PyObject*>(Py_TYPE(cls.get()))));
    // A failed repr must not leave its error pending; the message then shows "<>" in its place.
    if (!nameRepr || !typeRepr) PyErr_Clear();
    PyErr_Format(PyExc_TypeError, kNotClass, nameRepr ? PyUnicode_AsUTF8(nameRepr.get()) : "<>",
                 typeRepr ? PyUnicode_AsUTF8(typeRepr.get()) : "<>");
    return nullptr;
  }
  if (!Count(r, "ClassType: %U", name.get())) return nullptr;
  Ref o = Ref::Steal(PyObject_CallMethod(cls.get(), "__new__", "O", cls.get()));
  if (!o) return nullptr;
  // Filled before the state is read, so the state can refer back to its own instance.
  slot.Fill(o.get());
  Ref state = Ref::Steal(ReadObject(r));
  if (!state || !ApplyState(o.get(), state.get(), "Marshal::SetState")) return nullptr;
  return o.release();
}

// The runs after a reduction: values appended, then key-value pairs set, each ended by "-".
bool ReadItems(ReadStream* r, PyObject* o, bool pairs) {
  for (;;) {
    // The next byte is looked at without being consumed, so its presence is checked first.
    if (!Need(r, 1, 1)) return false;
    // The whole byte is compared, so a mark carrying the shared flag does not end the run. The
    // mark has no reader in the table and is an invalid tag anywhere else.
    if (r->base[r->position] == TY_MARK) {
      ++r->position;
      // The mark never passes through ReadObject, so it is counted here.
      ++r->m->loadedCounts[TY_MARK];
      return true;
    }
    Ref first = Ref::Steal(ReadObject(r));
    if (!first) return false;
    if (!pairs) {
      if (!Ref::Steal(PyObject_CallMethod(o, "append", "O", first.get()))) return false;
      continue;
    }
    // Here the key comes first and the value second, the reverse of ReadDict.
    Ref second = Ref::Steal(ReadObject(r));
    if (!second ||
        !Ref::Steal(PyObject_CallMethod(o, "__setitem__", "OO", first.get(), second.get())))
      return false;
  }
}

bool BadPayload(const char* text) {
  PyErr_SetString(PyExc_TypeError, text);
  return false;
}

// Reads one payload tuple, makes the object by a call, applies the state, then reads both runs.
// The two marks must therefore be present even when both runs are empty.
PyObject* ReadReduction(ReadStream* r, bool flagged, bool newObject) {
  Reservation slot(r, flagged);
  if (slot.failed()) return nullptr;
  OpenContainer call(r, nullptr, Open::Call);
  Ref t = Ref::Steal(ReadObject(r));
  if (!t) return nullptr;
  PyObject* payload = t.get();
  // A payload that is not a tuple counts as size 0, so the size tests refuse it before any item is
  // fetched.
  const Py_ssize_t n = PyTuple_Check(payload) ? PyTuple_GET_SIZE(payload) : 0;
  Ref o;
  PyObject* state = Py_None;
  if (newObject) {
    PyObject* args = n >= 1 ? PyTuple_GET_ITEM(payload, 0) : nullptr;
    if (n < 1 || n > 2 || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1 ||
        !PyType_Check(PyTuple_GET_ITEM(args, 0)))
      return BadPayload(kBadNewObj), nullptr;
    // A payload of ((cls, 1, 2), state) becomes cls.__new__(cls, 1, 2): args is passed whole,
    // class included.
    Ref create = Ref::Steal(PyObject_GetAttrString(PyTuple_GET_ITEM(args, 0), "__new__"));
    if (!create) return nullptr;
    o = Ref::Steal(PyObject_Call(create.get(), args, nullptr));
    if (n == 2) state = PyTuple_GET_ITEM(payload, 1);
  } else {
    if (n < 2 || n > 3 || !PyCallable_Check(PyTuple_GET_ITEM(payload, 0)) ||
        !PyTuple_Check(PyTuple_GET_ITEM(payload, 1)))
      return BadPayload(kBadReduce), nullptr;
    o = Ref::Steal(
        PyObject_Call(PyTuple_GET_ITEM(payload, 0), PyTuple_GET_ITEM(payload, 1), nullptr));
    if (n == 3) state = PyTuple_GET_ITEM(payload, 2);
  }
  if (!o) return nullptr;
  // From here on a reference can reach the object, so items in the runs may point back to it. The
  // state is part of the payload and was read earlier, so a reference to the object there is
  // invalid.
  slot.Fill(o.get());
  if (!ApplyState(o.get(), state, nullptr) || !ReadItems(r, o.get(), false) ||
      !ReadItems(r, o.get(), true))
    return nullptr;
  return o.release();
}
PyObject* ReadReduce(ReadStream* r, bool flagged) {
  return ReadReduction(r, flagged, false);
}
PyObject* ReadNewObj(ReadStream* r, bool flagged) {
  return ReadReduction(r, flagged, true);
}

PyObject* ReadCallback(ReadStream* r, bool flagged) {
  if (!r->callback) {
    PyErr_SetString(PyExc_RuntimeError, kNoCallback);
    return nullptr;
  }
  Reservation slot(r, flagged);
  if (slot.failed()) return nullptr;
  OpenContainer call(r, nullptr, Open::Call);
  Ref value = Ref::Steal(ReadObject(r));
  if (!value) return nullptr;
  MarshalTimerContext timer("Marshal::LoadCallback");
  PyObject* result = PyObject_CallOneArg(r->callback, value.get());
  // The table gets what the callback returned, not the value it was given, so later references
  // yield the same result object.
  if (result) slot.Fill(result);
  return result;
}

PyObject* ReadReference(ReadStream* r, bool) {
  int32_t n;
  if (!Length(r, &n)) return nullptr;
  // Version 0 counts references from one, other versions from zero. The subtraction is done in 64
  // bits, so the lowest 32-bit number does not wrap.
  const int64_t index = r->version == 0 ? static_cast<int64_t>(n) - 1 : n;
  const auto size = static_cast<int64_t>(r->shared->size());
  if (index < 0 || index >= size || !(*r->shared)[static_cast<size_t>(index)]) {
    PyErr_SetString(PyExc_ValueError, kBadReference);
    return nullptr;
  }
  PyObject* target = (*r->shared)[static_cast<size_t>(index)];
  if (const auto open = r->openTuples->find(target); open != r->openTuples->end()) {
    // Finds the outermost list, dict or call inside the open tuple. For a tuple at depth 3 with a
    // list at 4 and a call at 6 it finds the list, and the reference is allowed; with the call at
    // 4 it is refused.
    const auto inside = std::upper_bound(
        r->around->begin(), r->around->end(), open->second,
        [](int32_t depth, const std::pair<int32_t, bool>& entry) { return depth < entry.first; });
    if (inside == r->around->end() || !inside->second) {
      PyErr_SetString(PyExc_RuntimeError, kSelfTuple);
      return nullptr;
    }
  }
  return Py_NewRef(target);
}

// Only one checksum block is read a stream, so hostile input cannot make the sum run again
// and again over the rest of it.
PyObject* ReadChecksum(ReadStream* r, bool) {
  if (r->hadChecksum) {
    PyErr_Format(PyExc_RuntimeError, kInvalidTag, TY_CHECKSUM);
    return nullptr;
  }
  r->hadChecksum = true;
  if (!Take(r, &r->checksum)) return nullptr;
  r->checksumStart = r->position;
  if (r->version == 0 && !r->m->skipCrcCheck) {
    // The sum runs to length rather than end, so it covers the map as well. Other versions are
    // checked in Load, once it is known where the value ends.
    const uLong sum = adler32(1, r->base + r->position, static_cast<uInt>(r->length - r->position));
    if (static_cast<uint32_t>(sum) != r->checksum) {
      PyErr_SetString(PyExc_ValueError, kBadCrc);
      return nullptr;
    }
  }
  // The block has no value of its own: the value after it is returned, one level deeper.
  return ReadObject(r);
}

// Python 2 names in a pickle mean their Python 3 places, as the standard unpickler maps them.
PyObject* FindClass(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // A built-in function stored in a class is not bound to the instance, so only the module and the
  // name arrive.
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "find_class expected 2 arguments, got %zd", nargs);
    return nullptr;
  }
  Ref module = Ref::Borrow(args[0]), name = Ref::Borrow(args[1]);
  Ref pair = Ref::Steal(PyTuple_Pack(2, args[0], args[1]));
  if (!pair) return nullptr;
  // A mapping of the full name wins over one of the module alone: ("__builtin__", "xrange")
  // becomes ("builtins", "range"), while any name in copy_reg only changes module to copyreg. The
  // policy then judges the mapped name.
  if (PyObject* mapped = PyDict_GetItemWithError(s_nameMapping, pair.get())) {
    if (PyTuple_Check(mapped) && PyTuple_GET_SIZE(mapped) == 2) {
      module = Ref::Borrow(PyTuple_GET_ITEM(mapped, 0));
      name = Ref::Borrow(PyTuple_GET_ITEM(mapped, 1));
    }
  } else if (PyErr_Occurred()) {
    return nullptr;
  } else if (PyObject* moved = PyDict_GetItemWithError(s_importMapping, args[0])) {
    module = Ref::Borrow(moved);
  } else if (PyErr_Occurred()) {
    return nullptr;
  }
  Marshal* m = MarshalSingleton();
  return m ? MarshalFindGlobal(m, module.get(), name.get()) : nullptr;
}

PyMethodDef s_findClass = {"find_class",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(FindClass)),
                           METH_FASTCALL, "Names through the marshal policy"};

// BUILD sets state on the object below it; on a class or a module that would rewrite it for
// the whole process (a whitelisted class's attributes), so only instances are built. self is
// the standard unpickler's own load_build.
PyObject* LoadBuild(PyObject* standardBuild, PyObject* unpickler) {
  Ref stack = Ref::Steal(PyObject_GetAttrString(unpickler, "stack"));
  if (!stack) return nullptr;
  // The state is on top of the stack and its target is just below, at size - 2. A shorter stack is
  // left to the standard method.
  if (PyList_Check(stack.get()) && PyList_GET_SIZE(stack.get()) >= 2) {
    PyObject* target = PyList_GET_ITEM(stack.get(), PyList_GET_SIZE(stack.get()) - 2);
    if (PyType_Check(target) || PyModule_Check(target)) {
      Ref pickle = Ref::Steal(PyImport_ImportModule("pickle"));
      Ref error =
          Ref::Steal(pickle ? PyObject_GetAttrString(pickle.get(), "UnpicklingError") : nullptr);
      if (!error) return nullptr;
      PyErr_Format(error.get(), "BUILD refused: its target %R is not an instance", target);
      return nullptr;
    }
  }
  return PyObject_CallOneArg(standardBuild, unpickler);
}

PyMethodDef s_loadBuild = {"load_build",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(LoadBuild)),
                           METH_O, "BUILD on instances only"};

// The unpickler class, made once: the standard library's unpickler written in Python, whose
// memo is a dict (the C one sizes an array by the memo index a pickle names), without the one
// opcode that allocates the size it reads before reading the bytes, and with find_class
// calling find_global. It reads through the stream's read and readline only.
PyObject* UnpicklerClass() {
  if (s_unpicklerClass) return s_unpicklerClass;
  Ref pickle = Ref::Steal(PyImport_ImportModule("pickle"));
  Ref compat = Ref::Steal(PyImport_ImportModule("_compat_pickle"));
  if (!pickle || !compat) return nullptr;
  Ref base = Ref::Steal(PyObject_GetAttrString(pickle.get(), "_Unpickler"));
  Ref baseDispatch = Ref::Steal(base ? PyObject_GetAttrString(base.get(), "dispatch") : nullptr);
  Ref names = Ref::Steal(PyObject_GetAttrString(compat.get(), "NAME_MAPPING"));
  Ref imports = Ref::Steal(PyObject_GetAttrString(compat.get(), "IMPORT_MAPPING"));
  if (!baseDispatch || !names || !imports || !PyDict_Check(baseDispatch.get()) ||
      !PyDict_Check(names.get()) || !PyDict_Check(imports.get())) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "pickle's unpickler is missing");
    return nullptr;
  }
  // A copy, so the changes below do not reach the pickle module's own unpickler.
  Ref dispatch = Ref::Steal(PyDict_Copy(baseDispatch.get()));
  Ref bytearray8 = Ref::Steal(PyLong_FromLong(0x96));
  Ref build = Ref::Steal(PyLong_FromLong('b'));
  Ref findClass = Ref::Steal(PyCFunction_New(&s_findClass, nullptr));
  // A Python whose pickle lacks this opcode raises KeyError here; it is cleared, since the entry
  // is absent either way.
  if (!dispatch || !bytearray8 || !build || !findClass ||
      (PyDict_DelItem(dispatch.get(), bytearray8.get()) != 0 && (PyErr_Clear(), false)))
    return nullptr;
  PyObject* standardBuild = PyDict_GetItemWithError(dispatch.get(), build.get());
  // The standard handler becomes the self of LoadBuild, which keeps it alive once the next step
  // replaces its entry. It has to be fetched before that.
  Ref loadBuild =
      Ref::Steal(standardBuild ? PyCFunction_New(&s_loadBuild, standardBuild) : nullptr);
  if (!loadBuild || PyDict_SetItem(dispatch.get(), build.get(), loadBuild.get()) != 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "pickle's unpickler is missing");
    return nullptr;
  }
  // The same as a class statement: type(name, (base,), attributes).
  PyObject* cls = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){sssOsO}",
                                        "Unpickler", base.get(), "__module__", "vell.marshal",
                                        "find_class", findClass.get(), "dispatch", dispatch.get());
  if (!cls) return nullptr;
  // The globals are set only when everything has succeeded, so a failed attempt can be repeated on
  // the next pickle.
  s_nameMapping = names.release();
  s_importMapping = imports.release();
  s_unpicklerClass = cls;
  return cls;
}

// Makes the unpickler on first use and returns it borrowed; the stream owns it through the slot.
PyObject* Unpickler(ReadStream* r, PyObject** slot) {
  if (!*slot) {
    PyObject* cls = UnpicklerClass();
    if (!cls) return nullptr;
    *slot = PyObject_CallOneArg(cls, reinterpret_cast<PyObject*>(r));
  }
  return *slot;
}

PyObject* ReadPickle(ReadStream* r, bool flagged) {
  PyObject* unpickler = Unpickler(r, &r->unpickler);
  if (!unpickler) return nullptr;
  // The unpickler reads through this same stream, so the position ends up right behind the pickle.
  // Its memo survives from one load to the next, so a later pickle may use what an earlier one
  // remembered.
  return Stored(r, flagged, PyObject_CallMethod(unpickler, "load", nullptr));
}

PyObject* ReadPickleFresh(ReadStream* r, bool) {
  int32_t unused;
  // The length is read only to step over it, because a pickle marks its own end.
  if (!Length(r, &unused)) return nullptr;
  PyObject* unpickler = Unpickler(r, &r->freshUnpickler);
  if (!unpickler) return nullptr;
  Ref memo = Ref::Steal(PyObject_GetAttrString(unpickler, "memo"));
  if (!memo || !Ref::Steal(PyObject_CallMethod(memo.get(), "clear", nullptr))) return nullptr;
  return PyObject_CallMethod(unpickler, "load", nullptr);
}

PyObject* ReadStreamTag(ReadStream* r, bool) {
  const char* data;
  int32_t n;
  return Span(r, &data, &n) ? WriteStreamFromBytes(data, n) : nullptr;
}

// The descriptor, the coded fixed part, then one value a slot; the shared flag is ignored.
PyObject* ReadRow(ReadStream* r, bool) {
  Ref header = Ref::Steal(ReadObject(r));
  if (!header) return nullptr;
  // The stream can put any value here, so the type is checked before the cast.
  if (!DBRowDescriptorCheck(header.get())) {
    PyErr_SetString(PyExc_RuntimeError, DBText::kMarshalHeader);
    return nullptr;
  }
  Ref row = Ref::Steal(DBRowNew(reinterpret_cast<DBRowDescriptor*>(header.get())));
  if (!row) return nullptr;
  auto* dbRow = reinterpret_cast<DBRow*>(row.get());
  const char* code;
  int32_t n;
  if (!Span(r, &code, &n) ||
      !DBRowDecodeFixed(dbRow, reinterpret_cast<const uint8_t*>(code), static_cast<size_t>(n)))
    return nullptr;
  // The number of values comes from the row's layout, not from the stream.
  for (int32_t i = 0; i < DBRowLayoutOf(dbRow).objectCount; ++i) {
    PyObject* value = ReadObject(r);
    if (!value) return nullptr;
    DBRowPutSlot(dbRow, i, value);
  }
  return row.release();
}

struct DepthGuard {
  // The destructor gives the level back on every way out, the refusal for depth included.
  explicit DepthGuard(ReadStream* r) : r(r) { ++r->depth; }
  ~DepthGuard() { --r->depth; }
  ReadStream* r;
};

PyObject* ReadObject(ReadStream* r) {
  DepthGuard depth(r);
  if (r->depth > kMaxDepth) {
    PyErr_Format(PyExc_RuntimeError, kDepth, kMaxDepth);
    return nullptr;
  }
  // Need is called only to raise its short-read error; the result is null in any case.
  if (r->position >= r->end) return Need(r, 1, 1), nullptr;
  const uint8_t byte = r->base[r->position++];
  // Counted before the tag is known to be valid. Both this array and s_readers need an entry for
  // every value that kMask lets through.
  ++r->m->loadedCounts[byte & kMask];
  Reader reader = s_readers[byte & kMask];
  if (!reader) {
    // The byte is shown signed, so 0x85 would read as -123.
    PyErr_Format(PyExc_RuntimeError, kInvalidTag, static_cast<int>(static_cast<int8_t>(byte)));
    return nullptr;
  }
  return reader(r, (byte & kShared) != 0);
}

bool ReadHeader(ReadStream* r) {
  uint8_t byte;
  if (!Take(r, &byte)) return false;
  if (byte == kHeaderV1) {
    uint8_t version;
    if (!Take(r, &version)) return false;
    r->version = version;
  } else if (byte == kHeaderV0) {
    r->version = 0;
  } else {
    PyErr_SetString(PyExc_ValueError, kInvalidHeader);
    return false;
  }
  // The version decides, not the header byte: a version byte of 0 after the other header also
  // leads to the map.
  if (r->version != 0) return true;
  int32_t n;
  if (!Take(r, &n)) return false;
  if (n < 0) {
    PyErr_Format(PyExc_ValueError, kBadMapCount, n);
    return false;
  }
  // Without a map no value may be shared, and the first flagged one fails in Reserve.
  if (n == 0) return true;
  // Dividing the bytes left avoids multiplying an unchecked count in 32 bits.
  if ((r->end - r->position) / 4 < n) {
    PyErr_Format(PyExc_ValueError, kTooLittleData, static_cast<size_t>(r->length),
                 static_cast<size_t>(r->position + 4 * static_cast<int64_t>(n)), n);
    return false;
  }
  // The map is the last 4 * n bytes: in a stream of 105 bytes with 10 entries it starts at 65,
  // which also becomes the new end.
  r->map = r->base + r->length - 4 * static_cast<Py_ssize_t>(n);
  r->mapCount = n;
  r->shared->assign(static_cast<size_t>(n), nullptr);
  r->end -= 4 * static_cast<Py_ssize_t>(n);
  for (int32_t i = 0; i < n; ++i) {
    int32_t slot;
    std::memcpy(&slot, r->map + 4 * i, 4);
    // Checked once here, so Reserve can turn an entry into an index without looking again.
    if (slot < 1 || slot > n) {
      PyErr_SetString(PyExc_ValueError, kBogusMap);
      return false;
    }
  }
  return true;
}

// The unpickler's file methods.
PyObject* PyRead(PyObject* self, PyObject* arg) {
  auto* r = reinterpret_cast<ReadStream*>(self);
  const Py_ssize_t n = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  // The error messages take ints, so a size outside 32 bits is refused first and shown as the
  // largest int. A negative size within range fails in Need; it does not mean "read everything".
  if (n > INT32_MAX || n < INT32_MIN) {
    PyErr_Format(PyExc_RuntimeError, kShortRead, INT32_MAX, 1,
                 static_cast<size_t>(r->end - r->position));
    return nullptr;
  }
  if (!Need(r, n, 1)) return nullptr;
  const auto* data = reinterpret_cast<const char*>(r->base + r->position);
  r->position += n;
  return PyBytes_FromStringAndSize(data, n);
}

PyObject* PyReadline(PyObject* self, PyObject*) {
  auto* r = reinterpret_cast<ReadStream*>(self);
  const auto* start = r->base + r->position;
  const auto* newline = static_cast<const uint8_t*>(
      std::memchr(start, '\n', static_cast<size_t>(r->end - r->position)));
  if (!newline) {
    // Unlike a file, the stream treats a last line without a newline as an error. Asking for one
    // byte more than is left makes Need raise it.
    Need(r, r->end - r->position + 1, 1);
    return nullptr;
  }
  const Py_ssize_t n = newline - start + 1;
  r->position += n;
  // A "\r\n" ending becomes "\n": for "abc\r\n" n is 5, three bytes are copied and the newline
  // goes to index 3 of a four-byte result.
  if (n >= 2 && newline[-1] == '\r') {
    Ref line = Ref::Steal(PyBytes_FromStringAndSize(nullptr, n - 1));
    if (!line) return nullptr;
    std::memcpy(PyBytes_AS_STRING(line.get()), start, static_cast<size_t>(n - 2));
    PyBytes_AS_STRING(line.get())[n - 2] = '\n';
    return line.release();
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(start), n);
}

// Also runs on a stream that NewReadStream could not finish, so any of the pointers may be null.
void ReadStreamDealloc(PyObject* self) {
  auto* r = reinterpret_cast<ReadStream*>(self);
  Py_XDECREF(r->callback);
  Py_XDECREF(r->unpickler);
  Py_XDECREF(r->freshUnpickler);
  if (r->shared) {
    for (PyObject* o : *r->shared) Py_XDECREF(o);
    delete r->shared;
  }
  delete r->interned;
  delete r->openTuples;
  delete r->around;
  PyObject_Free(self);
}

PyMethodDef s_readMethods[] = {
    {"read", PyRead, METH_O, "the next n bytes"},
    {"readline", PyReadline, METH_NOARGS, "the bytes up to and including the next newline"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject MakeReadStreamType() {
  PyTypeObject t = PyCpp::StaticType();
  t.tp_name = "vell.marshal.ReadStream";
  t.tp_basicsize = sizeof(ReadStream);
  t.tp_dealloc = ReadStreamDealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_methods = s_readMethods;
  return t;
}
PyTypeObject s_readStreamType = MakeReadStreamType();

ReadStream* NewReadStream(Marshal* m, const uint8_t* data, Py_ssize_t length, PyObject* callback) {
  // PyObject_New does not clear the fields, so each one gets a value before the allocations below
  // can fail and send the object to its destructor.
  auto* r = PyObject_New(ReadStream, &s_readStreamType);
  if (!r) return nullptr;
  r->m = m;
  r->callback = Py_XNewRef(callback);
  r->base = data;
  r->length = r->end = length;
  r->position = 0;
  r->shared = nullptr;
  r->interned = nullptr;
  r->openTuples = nullptr;
  r->around = nullptr;
  r->map = nullptr;
  r->nextMap = r->mapCount = 0;
  r->checksumStart = -1;
  r->checksum = 0;
  r->hadChecksum = false;
  r->version = 0;
  r->depth = 0;
  r->unpickler = r->freshUnpickler = nullptr;
  try {
    r->shared = new std::vector<PyObject*>();
    r->interned = new InternCache();
    r->openTuples = new std::unordered_map<PyObject*, int32_t>();
    r->around = new std::vector<std::pair<int32_t, bool>>();
  } catch (const std::bad_alloc&) {
    Py_DECREF(r);
    PyErr_NoMemory();
    return nullptr;
  }
  return r;
}

// Failures become UnmarshalError (RuntimeError where the host has none) carrying the error
// and where reading stopped.
bool Wrapped(ReadStream* r, bool ok) {
  if (ok) return true;
  VellPyErrorKeeper failure;
  failure.Normalize();
  PyObject* cls = PyExc_RuntimeError;
  if (PyObject* builtins = PyEval_GetBuiltins()) {
    PyObject* custom = PyDict_GetItemString(builtins, "UnmarshalError");
    if (custom && PyExceptionClass_Check(custom)) cls = custom;
  }
  // The arguments are the error's type and value, the stream length, the stopping position and
  // whether a checksum was met. A tuple given to PyErr_SetObject becomes the exception's separate
  // arguments.
  Ref args = Ref::Steal(Py_BuildValue("(OOnni)", failure.Type() ? failure.Type() : Py_None,
                                      failure.Value() ? failure.Value() : Py_None, r->length,
                                      r->position, r->hadChecksum ? 1 : 0));
  failure.Discard();
  if (args) PyErr_SetObject(cls, args.get());
  return false;
}

// The input that failed, for inspection; the dump's own failures are not reported (nor is a
// missing cache folder, which the file would log).
void Dump(const uint8_t* data, Py_ssize_t length) {
  const std::wstring path(kDumpPath, kDumpPath + std::strlen(kDumpPath));
  // Without a path service the result is empty and nothing is written.
  const std::wstring physical = VePaths ? VePaths->ResolvePathForWriting(path) : std::wstring();
  std::error_code error;
  if (physical.empty() ||
      !std::filesystem::is_directory(std::filesystem::path(physical).parent_path(), error))
    return;
  // A fresh file renamed over the name: a link planted there is replaced, never written through.
  PlatformReplaceFile(PlatformWideToNative(physical), data,
                      static_cast<size_t>(std::min<Py_ssize_t>(length, INT32_MAX)));
}

}  // namespace

void MarshalReaderInstall() {
  // Clearing first leaves null for every tag without a row, which ReadObject reports as invalid.
  // This must run before the first load.
  std::fill(std::begin(s_readers), std::end(s_readers), nullptr);
  struct Row {
    uint8_t tag;
    Reader reader;
  };
  static const Row kRows[] = {
      {TY_NONE, ReadNone},
      {TY_GLOBAL, ReadGlobal},
      {TY_INT64, ReadInt<int64_t>},
      {TY_INT32, ReadInt<int32_t>},
      {TY_INT16, ReadInt<int16_t>},
      {TY_INT8, ReadInt<int8_t>},
      {TY_MINUS_ONE, ReadMinusOne},
      {TY_ZERO, ReadZero},
      {TY_ONE, ReadOne},
      {TY_FLOAT, ReadFloat},
      {TY_FLOAT_ZERO, ReadFloatZero},
      {TY_STRING_ALT, ReadString},
      {TY_STRING_EMPTY, ReadStringEmpty},
      {TY_STRING_CHAR, ReadStringChar},
      {TY_STRING_SHORT, ReadStringShort},
      {TY_STRING_TABLE, ReadStringTable},
      {TY_UNICODE_UTF16, ReadUtf16},
      {TY_STRING, ReadString},
      {TY_TUPLE, ReadTuple},
      {TY_LIST, ReadList},
      {TY_DICT, ReadDict},
      {TY_INSTANCE, ReadInstance},
      {TY_CALLBACK, ReadCallback},
      {TY_PICKLE_FRESH, ReadPickleFresh},
      {TY_REFERENCE, ReadReference},
      {TY_CHECKSUM, ReadChecksum},
      {TY_TRUE, ReadTrue},
      {TY_FALSE, ReadFalse},
      {TY_PICKLE, ReadPickle},
      {TY_REDUCE, ReadReduce},
      {TY_NEWOBJ, ReadNewObj},
      {TY_TUPLE_EMPTY, ReadTupleEmpty},
      {TY_TUPLE_1, ReadTuple1},
      {TY_LIST_EMPTY, ReadListEmpty},
      {TY_LIST_1, ReadList1},
      {TY_UNICODE_EMPTY, ReadUnicodeEmpty},
      {TY_UNICODE_CHAR, ReadUnicodeChar},
      {TY_STREAM, ReadStreamTag},
      {TY_DBROW, ReadRow},
      {TY_TUPLE_2, ReadTuple2},
      {TY_UNICODE_UTF8, ReadUtf8},
      {TY_LONG, ReadLong},
  };
  for (const Row& row : kRows) s_readers[row.tag] = row.reader;
}

bool MarshalReaderTypesReady() {
  return PyType_Ready(&s_readStreamType) == 0;
}

PyObject* Marshal::Load(const uint8_t* data, Py_ssize_t length, PyObject* callback,
                        int32_t skipCrcCheck, Py_ssize_t offset, PyObject* stringTable) {
  Marshal* m = MarshalSingleton();
  if (!m) return nullptr;
  // Cleared at the start and set only after a checksum has been accepted, so a failed load leaves
  // 0.
  m->packetHadCrc = 0;
  m->skipCrcCheck = skipCrcCheck;
  MarshalTimerContext timer("Marshal::Load");
  // A negative offset means that none was given, which also decides the form of the result at the
  // end. An offset equal to the length passes here and fails in ReadHeader for lack of a byte.
  if (offset >= 0) {
    if (length < offset) {
      PyErr_Format(PyExc_ValueError, kInvalidOffset, static_cast<int>(offset));
      return nullptr;
    }
    data += offset;
    length -= offset;
  }
  // Tested after the offset is taken off. Positions within 32 bits also keep the casts to uInt for
  // the checksum exact.
  if (length > INT32_MAX) {
    PyErr_Format(PyExc_MemoryError, kTooLong, INT32_MAX);
    return nullptr;
  }
  Ref stream = Ref::Steal(reinterpret_cast<PyObject*>(NewReadStream(m, data, length, callback)));
  if (!stream) return nullptr;
  auto* r = reinterpret_cast<ReadStream*>(stream.get());
  Ref value;
  bool ok;
  {
    // Holds the caller's list while the singleton points to it. The block ends before the checksum
    // test, so the old table is back by then.
    Ref keepList = Ref::Borrow(stringTable);
    MarshalFieldSwap swap(&m->stringTableRev, stringTable);
    ok = Wrapped(r, ReadHeader(r));
    if (ok) {
      value = Ref::Steal(ReadObject(r));
      ok = Wrapped(r, static_cast<bool>(value));
    }
  }
  if (!ok) {
    // Only header and value failures are dumped; a checksum refused further down is not.
    Dump(data, length);
    return nullptr;
  }
  if (r->hadChecksum) {
    // Version 0 checked its sum when the block was read; version 1 covers the root value only.
    const bool accepted = r->version == 0 || skipCrcCheck ||
                          static_cast<uint32_t>(adler32(
                              1, data + r->checksumStart,
                              static_cast<uInt>(r->position - r->checksumStart))) == r->checksum;
    if (!accepted) {
      PyErr_SetString(PyExc_ValueError, kBadCrc);
      return nullptr;
    }
    m->packetHadCrc = 1;
  }
  if (offset < 0) return value.release();
  // The position counts from the shifted start, so the offset is added back: offset 100 with 40
  // bytes read gives 140. The N format hands the value's reference over to the tuple.
  return Py_BuildValue("(Nn)", value.release(), offset + r->position);
}
