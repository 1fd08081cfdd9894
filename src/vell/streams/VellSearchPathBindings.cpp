// Listing order of the Python surface.
#include "streams/VellSearchPathBindings.h"

#include <algorithm>

namespace {

// A character's first UTF-16 code unit decides the order: one beyond U+FFFF becomes a high
// surrogate, below the code units U+E000..U+FFFF.
uint32_t FirstCodeUnit(wchar_t c) {
  const auto value = static_cast<uint32_t>(c);
  return value > 0xFFFF ? 0xD800 + ((value - 0x10000) >> 10) : value;
}

bool LessInUtf16(const std::wstring& a, const std::wstring& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
        const uint32_t ux = FirstCodeUnit(x), uy = FirstCodeUnit(y);
        return ux != uy ? ux < uy : static_cast<uint32_t>(x) < static_cast<uint32_t>(y);
      });
}

}  // namespace

std::vector<std::wstring> VellSortedNames(const std::set<std::wstring>& names) {
  std::vector<std::wstring> sorted(names.begin(), names.end());
  std::stable_sort(sorted.begin(), sorted.end(), LessInUtf16);
  return sorted;
}
