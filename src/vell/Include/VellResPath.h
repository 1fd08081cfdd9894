// Resource paths ("res:/ui/logo.png"): the canonical form used as cache key, the prefix, slash
// cleaning, absolute paths, the language variant of a name and the ".red"/".black" swap.
// Pure functions of their arguments, safe on any thread.
#pragma once

#include <string>

#include "ZorExport.h"

// Turns '\' into '/' and runs of '/' into one, in place.
ZOR_API void NormalizeSlashes(std::wstring& path);

// The canonical form of a "res:" path (lower-cased A-Z, no empty, "." or ".." segments) or of a
// "dynamic:" path (only the constructor's name lowered). False, with the input copied, for any
// other path and for a "res:" path climbing above its root; a null path gives "" and false.
// The narrow form accepts only '/' after the prefix.
ZOR_API bool NormalizeResPath(const wchar_t* path, std::wstring& out);
ZOR_API bool NormalizeResPath(const char* path, std::string& out);

// The text before the first ':'; false with an empty protocol when there is none.
ZOR_API bool GetResProtocol(const wchar_t* path, std::wstring& protocol);
ZOR_API bool GetResProtocol(const char* path, std::string& protocol);

// The full path of the operating system; empty on failure or at 260 characters or more.
ZOR_API std::wstring ConvertRelativeToAbsolutePath(const wchar_t* path);

// The language id that language variants are built for ("EN", the default, builds none). The
// OS object installs its own source; null restores the default.
using VellLanguageIdSource = std::wstring (*)();
ZOR_API void VellSetLanguageIdSource(VellLanguageIdSource source);
ZOR_API std::wstring VellGetLanguageId();

// True when localized holds the variant of path for the current language (logo.DE.png for
// logo.png). A name tagged ".EN." loses its tag in path itself and gives false.
bool MakeLocalizedResPath(std::wstring& path, std::wstring& localized);

// ".red" <-> ".black" at the end of the name (case-sensitive); otherwise a copy.
std::wstring SwapRedToBlack(const std::wstring& path);
std::wstring SwapBlackToRed(const std::wstring& path);
