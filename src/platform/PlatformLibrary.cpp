/*
 * Wraps the dynamic loader, refusing relative paths before dlopen sees them and passing null
 * handles through harmlessly.
 */
#include "PlatformLibrary.h"

#include <dlfcn.h>

PlatformLibraryHandle PlatformLibraryOpen(const char* absolutePath, std::string* error) {
  if (absolutePath == nullptr || absolutePath[0] != '/') {
    if (error) *error = "not an absolute path";
    return nullptr;
  }
  // RTLD_NOW makes an unresolved symbol fail here rather than at its first call; RTLD_LOCAL keeps
  // the library's symbols from later loaded ones.
  void* handle = dlopen(absolutePath, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && error) {
    const char* reason = dlerror();
    *error = reason ? reason : "unknown error";
  }
  return handle;
}

void* PlatformLibrarySymbol(PlatformLibraryHandle library, const char* name) {
  return library ? dlsym(library, name) : nullptr;
}

void PlatformLibraryClose(PlatformLibraryHandle library) {
  if (library) dlclose(library);
}
