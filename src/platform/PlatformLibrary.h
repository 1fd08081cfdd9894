// Libraries loaded at run time. Only absolute paths are accepted, so a library is never
// picked up from the loader's search path or the working directory.
#pragma once

#include <string>

using PlatformLibraryHandle = void*;

// Opens the library at an absolute path; null on failure with the reason in *error.
PlatformLibraryHandle PlatformLibraryOpen(const char* absolutePath, std::string* error);
// The address of an exported symbol, or null.
void* PlatformLibrarySymbol(PlatformLibraryHandle library, const char* name);
void PlatformLibraryClose(PlatformLibraryHandle library);
