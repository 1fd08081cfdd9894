// Path arguments from Python: str, or bytes taken as UTF-8 file-system names, into wide text.
// A path is never cut short: one holding a NUL character is refused.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "python/VellPyCall.h"

// The characters of a str as wide text, written to out, which has room for
// PyUnicode_GET_LENGTH(value) of them: read straight from the str's own storage, which is what
// PyUnicode_AsWideChar gives where wchar_t holds a code point. False with the Python error when
// the str is not ready to read.
bool VellCopyUnicodeToWide(PyObject* value, wchar_t* out);

// False with a Python error: ValueError "embedded null character in path" for a NUL, TypeError
// "Could not match argument %i to expected type: wstring." for anything but str and bytes.
bool VellExtractPathArgument(PyObject* value, std::wstring& out, int32_t index);

// A path parameter of a typed binding.
struct VellPath {
  std::wstring text;
};
inline bool VellExtractArgumentImpl(PyObject* value, VellPath& out, int32_t index) {
  return VellExtractPathArgument(value, out.text, index);
}
template <>
struct VellPyTypeName<VellPath> {
  static constexpr const char* value = "basestring";
};

// A resource path parameter with its normal form. Both are remembered for the last few str
// objects passed (each held while remembered, so its identity stays its own): a script asking
// for the same path object again converts and normalises nothing.
struct VellResPathKey {
  struct Spelling {
    std::wstring path;  // as given
    std::wstring key;   // its normal form
  };
  std::shared_ptr<const Spelling> spelling;
};
bool VellExtractArgumentImpl(PyObject* value, VellResPathKey& out, int32_t index);
template <>
struct VellPyTypeName<VellResPathKey> {
  static constexpr const char* value = "basestring";
};
