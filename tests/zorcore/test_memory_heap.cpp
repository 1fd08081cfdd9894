// Which heap owns which block: the plain family's blocks are the engine heap's (mimalloc in the
// normal build), while malloc and operator new stay the C library's, and mimalloc's own
// exports are nowhere in the process's symbol scope.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "PlatformEngineHeap.h"
#include "ZORMemory.h"

namespace {

TEST(MemoryHeap, TheBuildsHeapIsTheOneInUse) {
  EXPECT_STREQ(PlatformEngineHeapName(), VELL_EXPECTED_ENGINE_HEAP);
}

TEST(MemoryHeap, EachFamilyFreesOnlyWhatItsOwnHeapGave) {
  const bool mimalloc = std::string(PlatformEngineHeapName()) == "mimalloc";
  void* plain = ZORMalloc(64);
  void* aligned = ZORAlignedMalloc(64, 64);
  void* tracked = ZORMallocWithTracking(64, "Test/heap", __FILE__, __LINE__);
  void* fromMalloc = std::malloc(64);
  auto fromNew = std::make_unique<char[]>(64);
  EXPECT_EQ(PlatformEngineHeapIsMimallocBlock(plain), mimalloc);
  EXPECT_EQ(PlatformEngineHeapIsMimallocBlock(aligned), mimalloc);
  EXPECT_EQ(PlatformEngineHeapIsMimallocBlock(tracked), mimalloc);
  EXPECT_FALSE(PlatformEngineHeapIsMimallocBlock(fromMalloc));
  EXPECT_FALSE(PlatformEngineHeapIsMimallocBlock(fromNew.get()));
  EXPECT_GE(malloc_usable_size(fromMalloc), 64u);  // glibc knows its own block
  std::free(fromMalloc);
  ZORFreeWithTracking(tracked);
  ZORAlignedFree(aligned);
  ZORFree(plain);
}

TEST(MemoryHeap, MimallocsExportsStayPrivate) {
  ZORFree(ZORMalloc(1));  // the heap is chosen (and mimalloc opened) by now
  for (const char* name : {"mi_malloc", "mi_free", "mi_usable_size"}) {
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  }
}

}  // namespace
