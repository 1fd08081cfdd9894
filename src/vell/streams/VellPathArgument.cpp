// Path arguments.
#include "streams/VellPathArgument.h"

#include <algorithm>
#include <cstring>

#include "PlatformFile.h"
#include "VellResPath.h"

// Turns Python path arguments into wide text and, for resource paths, into a normal form kept for
// reuse. Text is copied out of a str's own storage or converted from bytes, then checked for NULs;
// the resource path variant adds the normalising and a table of 32 slots for str objects passed
// before. Callers hold the interpreter lock throughout.
static_assert(sizeof(wchar_t) == sizeof(Py_UCS4), "wide text holds one code point a character");

bool VellCopyUnicodeToWide(PyObject* value, wchar_t* out) {
  if (PyUnicode_READY(value) < 0) return false;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
  const void* data = PyUnicode_DATA(value);
  switch (PyUnicode_KIND(value)) {
    case PyUnicode_1BYTE_KIND:
      std::copy_n(static_cast<const Py_UCS1*>(data), length, out);
      break;
    case PyUnicode_2BYTE_KIND:
      std::copy_n(static_cast<const Py_UCS2*>(data), length, out);
      break;
    default:
      // The remaining kind holds four-byte code points, the width asserted above, so a plain copy
      // does.
      std::memcpy(out, data, static_cast<size_t>(length) * sizeof(wchar_t));
      break;
  }
  return true;
}

bool VellExtractPathArgument(PyObject* value, std::wstring& out, int32_t index) {
  if (PyUnicode_Check(value)) {
    if (PyUnicode_READY(value) < 0) return false;
    out.resize(static_cast<size_t>(PyUnicode_GET_LENGTH(value)));
    if (!VellCopyUnicodeToWide(value, out.data())) return false;
  } else if (PyBytes_Check(value)) {
    // The view carries its own size, so a NUL within the bytes does not end the path here, ahead
    // of the check below.
    out = PlatformNativeToWide(
        std::string_view(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value))));
  } else {
    return VellRaiseArgumentError(index, "wstring");
  }
  if (out.find(L'\0') != out.npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null character in path");
    return false;
  }
  return true;
}

namespace {

// Read and written under the interpreter lock only. Never destroyed: the held strs may outlive
// the interpreter's own teardown.
struct RememberedSpelling {
  PyObject* text = nullptr;  // held
  std::shared_ptr<const VellResPathKey::Spelling> spelling;
};
constexpr size_t kRememberedSpellings = 32;

RememberedSpelling& RememberedSlotOf(PyObject* text) {
  static auto* s_slots = new RememberedSpelling[kRememberedSpellings];
  const auto bits = reinterpret_cast<uintptr_t>(text);
  // Drops the low four address bits, then folds in higher ones: 0x1000 gives 256 ^ 2 = 258, slot
  // 2, and 0x1010 gives slot 3.
  return s_slots[((bits >> 4) ^ (bits >> 11)) % kRememberedSpellings];
}

}  // namespace

bool VellExtractArgumentImpl(PyObject* value, VellResPathKey& out, int32_t index) {
  // Only an exact str: its text cannot change while it lives.
  const bool remembered = PyUnicode_CheckExact(value);
  RememberedSpelling* slot = remembered ? &RememberedSlotOf(value) : nullptr;
  if (slot && slot->text == value) {
    out.spelling = slot->spelling;
    return true;
  }
  // A failed extraction returns before the slot is touched, so the spelling remembered there stays
  // usable.
  auto spelling = std::make_shared<VellResPathKey::Spelling>();
  if (!VellExtractPathArgument(value, spelling->path, index)) return false;
  NormalizeResPath(spelling->path.c_str(), spelling->key);
  out.spelling = spelling;
  if (slot) {
    Py_INCREF(value);
    PyObject* evicted = slot->text;
    slot->text = value;
    slot->spelling = std::move(spelling);
    Py_XDECREF(evicted);  // last: it may run code that passes paths again
  }
  return true;
}
