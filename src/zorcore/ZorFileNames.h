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

inline std::string ToNative(const std::wstring& path) {
  return PlatformWideToNative(WithForwardSlashes(path));
}

}  // namespace ZorFileNames
