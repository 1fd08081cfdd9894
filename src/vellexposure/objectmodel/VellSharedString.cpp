// The narrow and wide shared-string pools, under one mutex.
#include "VellSharedString.h"

#include "ZorMutex.h"

namespace {

// Interns narrow and wide text in two process-wide tables, so callers get pooled pointers instead
// of owning copies. Both tables are reached only with this one mutex held, which the three public
// functions take before they touch a pool.
ZorMutex& PoolMutex() {
  static ZorMutex s_mutex("SharedString", "SharedStringMutex", 300);
  return s_mutex;
}

// Never destroyed: pooled texts are handed out for the life of the process.
VellStringTable& NarrowPool() {
  static VellStringTable* const s_pool = new VellStringTable(true);
  return *s_pool;
}

VellStringTable& WidePool() {
  static VellStringTable* const s_pool = new VellStringTable(true);
  return *s_pool;
}

}  // namespace

const char* VellAllocateSharedStringFromPool(const char* text) {
  // Null and empty text share one static result and never take the lock or add a pool entry.
  if (text == nullptr || text[0] == '\0') {
    return Ve::EmptyTypeName();
  }
  uint32_t hash = 0;
  ZorMutexScoped lock(PoolMutex());
  return NarrowPool().Intern(text, &hash);
}

const wchar_t* VellAllocateSharedStringFromPool(const wchar_t* text) {
  if (text == nullptr || text[0] == L'\0') {
    return L"";
  }
  uint32_t hash = 0;
  ZorMutexScoped lock(PoolMutex());
  return WidePool().Intern(text, &hash);
}

void VellGetSharedStringStatistics(size_t* narrowCount, size_t* narrowBytes, size_t* wideCount,
                                   size_t* wideBytes) {
  // One lock covers the four reads, so the counts and byte totals describe the same moment.
  ZorMutexScoped lock(PoolMutex());
  *narrowCount = NarrowPool().GetCount();
  *narrowBytes = NarrowPool().GetTotalBytes();
  *wideCount = WidePool().GetCount();
  *wideBytes = WidePool().GetTotalBytes();
}
