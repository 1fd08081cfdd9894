// The object header: every object made by VellInternalCreate is preceded by two words, the
// object's deco record and its Python wrapper (both null at creation). Automatic objects
// (IsAutomatic bit 0) have no header.
#pragma once

#include <cstddef>

#include "IRoot.h"
#include "ZORMemory.h"
#include "ZorExport.h"

struct VellObjectHeader {
  void* deco;     // word 0: the Python class-extension record, or null
  void* wrapper;  // word 1: the one Python wrapper, or null
};
static_assert(sizeof(VellObjectHeader) == 2 * sizeof(void*));

// Allocates size bytes behind a zeroed header (tag: the class name); null on failure.
ZOR_API void* VellInternalCreate(size_t size, const char* tag);
// Releases the deco and the wrapper still named by the header, then the block. The argument
// is the address VellInternalCreate returned.
ZOR_API void VellInternalFreeObject(void* object);
// VellInternalFreeObject's work for a header that still names a deco or a wrapper.
ZOR_API void VellFreeObjectWithPythonParts(VellObjectHeader* header);

// The two as inline functions, for the adapters: they run for every object made and freed.
inline void* VellCreateObjectBlock(size_t size, const char* tag) {
  void* block =
      ZORMallocWithTracking(size + sizeof(VellObjectHeader), tag, "VellClasses", __LINE__);
  if (block == nullptr) {
    return nullptr;
  }
  auto* header = static_cast<VellObjectHeader*>(block);
  header->deco = nullptr;
  header->wrapper = nullptr;
  return header + 1;
}
inline void VellFreeObjectBlock(void* object) {
  if (object == nullptr) {
    return;
  }
  VellObjectHeader* header = static_cast<VellObjectHeader*>(object) - 1;
  if (header->deco != nullptr || header->wrapper != nullptr) [[unlikely]] {
    return VellFreeObjectWithPythonParts(header);
  }
  ZORFreeWithTracking(header);
}
// An object that has begun to die (its last lock gone, its destructor not yet run): its wrapper
// is detached now, so that nothing its members' release runs can reach it through the wrapper.
// The argument is the address VellInternalCreate returned.
ZOR_API void VellDetachWrapperSlow(VellObjectHeader* header);
inline void VellDetachWrapper(void* object) {
  VellObjectHeader* header = static_cast<VellObjectHeader*>(object) - 1;
  if (header->wrapper != nullptr) [[unlikely]] {
    VellDetachWrapperSlow(header);
  }
}
// The header's first word, or null for an automatic object.
ZOR_API void** VellGetObjectHeader(IRoot* object);
