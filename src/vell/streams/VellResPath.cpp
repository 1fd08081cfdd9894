// The resource path helpers. The wide and narrow forms share one template; they differ only in
// the separators accepted after the prefix and in how a "dynamic:" name is lowered.
#include "VellResPath.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "ZorFile.h"

namespace {

constexpr size_t kMaxFullPath = 260;  // a full path must fit this buffer with its terminator

template <class C>
constexpr C LowerAscii(C c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c;
}

template <class C>
constexpr bool IsSeparator(C c) {
  return c == '/' || c == '\\';
}

// The wide rule for a "dynamic:" name: the C.UTF-8 locale's, made once, never the process's.
wchar_t LowerWide(wchar_t c) {
  static const locale_t s_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (c < 0x80 || !s_locale) return LowerAscii(c);
  return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), s_locale));
}

template <class C>
struct PathText;
template <>
struct PathText<wchar_t> {
  static constexpr std::wstring_view kRes = L"res:";
  static constexpr std::wstring_view kDynamic = L"dynamic:";
  static constexpr bool kBackslashAfterPrefix = true;
  static wchar_t LowerName(wchar_t c) { return LowerWide(c); }
};
template <>
struct PathText<char> {
  static constexpr std::string_view kRes = "res:";
  static constexpr std::string_view kDynamic = "dynamic:";
  static constexpr bool kBackslashAfterPrefix = false;
  static char LowerName(char c) { return LowerAscii(c); }
};

// "prefix" followed by a separator the form accepts.
template <class C>
bool StartsWithPrefix(std::basic_string_view<C> path, std::basic_string_view<C> prefix) {
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
  const C separator = path[prefix.size()];
  return separator == '/' || (PathText<C>::kBackslashAfterPrefix && separator == '\\');
}

template <class C>
bool NormalizeDynamic(std::basic_string_view<C> path, std::basic_string<C>& out) {
  out.assign(path);
  const size_t nameStart = PathText<C>::kDynamic.size() + 1;
  size_t end = nameStart;
  while (end < out.size() && !IsSeparator(out[end])) ++end;
  for (size_t i = 0; i < end; ++i) out[i] = PathText<C>::LowerName(out[i]);
  if (end < out.size() && out[end] == '\\') out[end] = '/';
  return true;
}

// Whether a "res:" path is its own normal form: "res:/" then segments joined by single '/',
// none empty, "." or "..", with no upper-case letter or backslash; or the bare root.
template <class C>
bool IsNormalRes(std::basic_string_view<C> path) {
  const size_t rootLength = PathText<C>::kRes.size() + 1;
  if (path[rootLength - 1] != '/') return false;
  size_t segment = rootLength;
  for (size_t i = rootLength; i <= path.size(); ++i) {
    if (i < path.size()) {
      const C c = path[i];
      if ((c >= 'A' && c <= 'Z') || c == '\\') return false;
      if (c != '/') continue;
    }
    const size_t segmentLength = i - segment;
    if (segmentLength == 0) return i == rootLength && i == path.size();
    if (path[segment] == '.' &&
        (segmentLength == 1 || (segmentLength == 2 && path[segment + 1] == '.')))
      return false;
    segment = i + 1;
  }
  return true;
}

// Segments are written after "res:/" joined by '/', in one pass: each is copied lowered as it
// is read, behind the '/' that joins it to the one before, and taken back at its end when it
// is empty, "." or "..". A ".." then also cuts back to the '/' before the last kept segment
// (kept segments hold no separator), or to the root's when it is the first. The result is
// never longer than the input, so it is written in place into out's buffer.
template <class C>
bool NormalizeRes(std::basic_string_view<C> path, std::basic_string<C>& out) {
  const size_t rootLength = PathText<C>::kRes.size() + 1;
  out.resize(path.size() + 1);
  C* const text = out.data();
  std::copy_n(PathText<C>::kRes.data(), PathText<C>::kRes.size(), text);
  text[rootLength - 1] = '/';
  size_t length = rootLength;
  size_t segment = rootLength;  // where the segment being read starts in text
  for (size_t i = rootLength;; ++i) {
    if (i < path.size() && !IsSeparator(path[i])) {
      text[length++] = LowerAscii(path[i]);
      continue;
    }
    const size_t segmentLength = length - segment;
    const C* const read = text + segment;
    if (segmentLength == 0 || (segmentLength == 1 && read[0] == '.')) {
      length = segment > rootLength ? segment - 1 : segment;  // with its joining '/'
    } else if (segmentLength == 2 && read[0] == '.' && read[1] == '.') {
      if (segment == rootLength) {
        out.assign(path);  // above the root
        return false;
      }
      length = segment - 1;
      while (text[length - 1] != '/') --length;
      if (length > rootLength) --length;
    }
    if (i >= path.size()) break;
    // The next segment starts behind a joining '/' unless it is the first.
    segment = length == rootLength ? length : length + 1;
    if (segment != length) text[length++] = '/';
  }
  out.resize(length);
  return true;
}

template <class C>
bool NormalizeResPathOf(const C* path, std::basic_string<C>& out) {
  if (!path) {
    out.clear();
    return false;
  }
  const std::basic_string_view<C> text(path);
  if (StartsWithPrefix(text, PathText<C>::kDynamic)) return NormalizeDynamic(text, out);
  if (StartsWithPrefix(text, PathText<C>::kRes)) {
    if (!IsNormalRes(text)) return NormalizeRes(text, out);
    // Most paths come in their normal form already. Sized, then copied: cheaper than assign's
    // general replace.
    out.resize(text.size());
    std::copy_n(text.data(), text.size(), out.data());
    return true;
  }
  out.assign(text);
  return false;
}

template <class C>
bool GetResProtocolOf(const C* path, std::basic_string<C>& protocol) {
  const std::basic_string_view<C> text(path);
  const size_t colon = text.find(':');
  if (colon == text.npos) {
    protocol.clear();
    return false;
  }
  protocol.assign(text.substr(0, colon));
  return true;
}

bool IsUpperAscii(wchar_t c) {
  return c >= L'A' && c <= L'Z';
}

std::atomic<VellLanguageIdSource> s_languageIdSource{nullptr};

// Replaces the extension `from` (the text from the last '.') by `to`.
std::wstring SwapExtension(const std::wstring& path, std::wstring_view from, std::wstring_view to) {
  const size_t dot = path.rfind(L'.');
  if (dot == path.npos || std::wstring_view(path).substr(dot) != from) return path;
  return path.substr(0, dot).append(to);
}

}  // namespace

void NormalizeSlashes(std::wstring& path) {
  size_t kept = 0;
  for (const wchar_t c : path) {
    const wchar_t slashed = c == L'\\' ? L'/' : c;
    if (slashed == L'/' && kept > 0 && path[kept - 1] == L'/') continue;
    path[kept++] = slashed;
  }
  path.resize(kept);
}

bool NormalizeResPath(const wchar_t* path, std::wstring& out) {
  return NormalizeResPathOf(path, out);
}

bool NormalizeResPath(const char* path, std::string& out) {
  return NormalizeResPathOf(path, out);
}

bool GetResProtocol(const wchar_t* path, std::wstring& protocol) {
  return GetResProtocolOf(path, protocol);
}

bool GetResProtocol(const char* path, std::string& protocol) {
  return GetResProtocolOf(path, protocol);
}

std::wstring ConvertRelativeToAbsolutePath(const wchar_t* path) {
  if (!path) return {};
  std::wstring full = ZorGetAbsolutePath(path);
  if (full.size() >= kMaxFullPath) return {};
  return full;
}

void VellSetLanguageIdSource(VellLanguageIdSource source) {
  s_languageIdSource.store(source);
}

std::wstring VellGetLanguageId() {
  const VellLanguageIdSource source = s_languageIdSource.load();
  return source ? source() : std::wstring(L"EN");
}

bool MakeLocalizedResPath(std::wstring& path, std::wstring& localized) {
  const size_t dot = path.rfind(L'.');
  if (dot == path.npos) return false;
  if (dot >= 3 && path[dot - 3] == L'.' && IsUpperAscii(path[dot - 2]) &&
      IsUpperAscii(path[dot - 1])) {
    if (path[dot - 2] == L'E' && path[dot - 1] == L'N') {
      localized = path.substr(0, dot - 3) + path.substr(dot);
      path = localized;
    }
    return false;
  }
  const std::wstring language = VellGetLanguageId();
  if (language.empty() || language == L"EN") return false;
  localized = path.substr(0, dot) + L"." + language + path.substr(dot);
  return true;
}

std::wstring SwapRedToBlack(const std::wstring& path) {
  return SwapExtension(path, L".red", L".black");
}

std::wstring SwapBlackToRed(const std::wstring& path) {
  return SwapExtension(path, L".black", L".red");
}
