// The two-word object header, the live counters and the Python hooks it calls on free.
#include "VellObjectHeader.h"

#include <cstring>

#include "VellReflection.h"
#include "VellRootAdapters.h"
#include "ZORMemory.h"

namespace {

VellPythonHooks& Hooks() {
  static VellPythonHooks s_hooks;
  return s_hooks;
}

}  // namespace

void VellSetPythonHooks(const VellPythonHooks& hooks) {
  Hooks() = hooks;
}

const VellPythonHooks& VellGetPythonHooks() {
  return Hooks();
}

void* VellInternalCreate(size_t size, const char* tag) {
  return VellCreateObjectBlock(size, tag);
}

// Releases the deco and the wrapper, then the block. Out of line: most objects die without
// either, and their free then needs no stack frame.
void VellFreeObjectWithPythonParts(VellObjectHeader* header) {
  const VellPythonHooks& hooks = Hooks();
  if (void* deco = header->deco) {
    header->deco = nullptr;
    if (hooks.releaseDeco) {
      hooks.releaseDeco(deco);
    }
  }
  if (header->wrapper != nullptr) {  // freed without Destroy
    VellDetachWrapperSlow(header);
  }
  ZORFreeWithTracking(header);
}

void VellDetachWrapperSlow(VellObjectHeader* header) {
  void* wrapper = header->wrapper;
  header->wrapper = nullptr;
  if (Hooks().destroyWrapper) {
    Hooks().destroyWrapper(wrapper);
  }
}

void VellInternalFreeObject(void* object) {
  VellFreeObjectBlock(object);
}

void** VellGetObjectHeader(IRoot* object) {
  if (object->IsAutomatic() & VELL_AUTOMATIC) {
    return nullptr;
  }
  return reinterpret_cast<void**>(object->GetRoot()) - 2;
}

void VellAddLiveCount(IRoot* object, int32_t deltaA, int32_t deltaB) {
  const Ve::ClassInfo* info = object->ClassType();
  info->liveCount.fetch_add(deltaA, std::memory_order_relaxed);
  if (deltaB != 0) {  // every caller of the library passes 0: spare the interlocked add
    info->liveCount2.fetch_add(deltaB, std::memory_order_relaxed);
  }
}
