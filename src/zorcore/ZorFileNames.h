// Wide path text to and from the system's names; shared by the file and path helpers.
#pragma once

#include <string>

#include "PlatformFile.h"

namespace ZorFileNames {

// Both separators are accepted on input; the system's names use '/'.
inline std::wstring WithForwardSlashes(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'\\') c = L'/';
  }
  return path;
}

// A system name ends at its first NUL, so a path holding one would name another file.
inline bool HasNul(const std::wstring& path) {
  return path.find(L'\0') != std::wstring::npos;
}

inline std::string ToNative(const std::wstring& path) {
  return PlatformWideToNative(WithForwardSlashes(path));
}

}  // namespace ZorFileNames
