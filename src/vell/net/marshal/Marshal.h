// The marshal singleton (`vell.marshal`): the string table, the name-resolution policy, the
// statistics, and the native entry points of the writer and the reader.
#pragma once

#include <Python.h>

#include <cstdint>
#include <unordered_set>

#include "net/marshal/MarshalTags.h"

struct WriteStream;

struct Marshal {
  PyObject_HEAD PyObject* stringTable;  // dict: row (bytes) -> index 1-195
  PyObject* stringTableRev;             // list: the rows in table order
  PyObject* globalsCache;               // dict: full name -> object
  PyObject* cachedMinusOne;
  PyObject* cachedZero;
  PyObject* cachedOne;
  PyObject* cachedFloatZero;
  PyObject* cachedEmpty;
  PyObject* statStrings;
  PyObject* statGlobals;
  PyObject* globalsWhitelist;
  PyObject* pickler;  // pickle.Pickler, one made a stream that needs it
  int32_t collectWhitelist;
  int32_t savedCounts[MarshalTag::kTagCount];
  int32_t loadedCounts[MarshalTag::kTagCount];
  int32_t packetHadCrc;
  int32_t skipCrcCheck;
  uint32_t mapBytes;
  uint32_t bytesSaved;
  int32_t depth;  // the writer's nesting
  bool blacklistBuilt;
  // Identities only: the modules and functions in it live as long as the interpreter.
  std::unordered_set<PyObject*>* blacklist;

  // A new reference to the singleton, made on first use; null with an error when it cannot be.
  static PyObject* GetInstance();
  // The finished stream of one value, or null with an error.
  static PyObject* Save(PyObject* object, PyObject* callback, bool useChecksum, int32_t version,
                        PyObject* stringMap);
  // The value (or (value, next offset) when offset >= 0), or null with an error.
  static PyObject* Load(const uint8_t* data, Py_ssize_t length, PyObject* callback,
                        int32_t skipCrcCheck, Py_ssize_t offset, PyObject* stringTable);
};

// Puts a replacement (when given) in a field of the singleton for one save or load, and the
// old value back on every way out; the caller holds the replacement meanwhile.
class MarshalFieldSwap {
 public:
  MarshalFieldSwap(PyObject** field, PyObject* replacement) : m_field(field), m_saved(*field) {
    if (replacement) *field = replacement;
  }
  ~MarshalFieldSwap() { *m_field = m_saved; }
  MarshalFieldSwap(const MarshalFieldSwap&) = delete;
  MarshalFieldSwap& operator=(const MarshalFieldSwap&) = delete;

 private:
  PyObject** m_field;
  PyObject* m_saved;
};

// The singleton without a new reference, made on first use; null with an error when it
// cannot be.
Marshal* MarshalSingleton();

// Installs the reader's table and adds `vell.MarshalStream` to the module.
bool InitMarshal(PyObject* module);
