// Object model costs, each against its plain peer in the same run: reference counting,
// interface queries, creation by class id, shared-string pooling.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "BenchRatio.h"
#include "VellClass.h"
#include "VellClasses.h"
#include "VellObjectHeader.h"
#include "VellSharedString.h"
#include "VellSmartPtr.h"

namespace {

// Times object model operations on a small class tree beside plain C++ counterparts, then hands
// pairs of run names to the shared reporter. BenchLeafObject adds the library's reference counting
// to the tree's last class and comes from VellNew or, by id, from the class registry;
// BenchLeafPlain puts trivial operations on the same class so that new and delete can handle it.
// Creation by id depends on the registration table being registered before the loop and
// unregistered after it. Objects made with VellNew hold one reference through the loop and give it
// back afterwards.
class IBenchA : public IRoot {
 public:
  VELL_INTERFACE_ID(IBenchA)
  virtual int32_t A() = 0;
};
class IBenchB : public IRoot {
 public:
  VELL_INTERFACE_ID(IBenchB)
  virtual int32_t B() = 0;
};
class IBenchC : public IRoot {
 public:
  VELL_INTERFACE_ID(IBenchC)
  virtual int32_t C() = 0;
};
class IBenchD : public IRoot {
 public:
  VELL_INTERFACE_ID(IBenchD)
  virtual int32_t D() = 0;
};

// Three levels, four interfaces; the wanted one (IBenchB) is declared by the root class.
class BenchBase : public IBenchA, public IBenchB {
  VELL_CLASS(BenchBase, IBenchA)
 public:
  int32_t A() override { return 1; }
  int32_t B() override { return 2; }
  int32_t value = 0;
};
class BenchMiddle : public BenchBase, public IBenchC {
  VELL_CLASS(BenchMiddle, BenchBase)
 public:
  int32_t C() override { return 3; }
};
class BenchLeaf : public BenchMiddle, public IBenchD {
  VELL_CLASS(BenchLeaf, BenchMiddle)
 public:
  int32_t D() override { return 4; }
};

VELL_DEFINE_CLASS(BenchBase, "bench", "BenchBase", "") {
  // Each definition lists only the interfaces its own level adds; the derived ones reach these two
  // through Parent.
  c.Interface<IBenchA>();
  c.Interface<IBenchB>();
  c.Member("value", &BenchBase::value, Ve::EditReadWrite);
}
VELL_DEFINE_CLASS(BenchMiddle, "bench", "BenchMiddle", "") {
  c.Parent<BenchBase>();
  c.Interface<IBenchC>();
}
VELL_DEFINE_CLASS(BenchLeaf, "bench", "BenchLeaf", "") {
  c.Parent<BenchMiddle>();
  c.Interface<IBenchD>();
}

// The composed class, final so that calls through its own type are direct.
class BenchLeafObject final : public RootRefLock<BenchLeaf> {};

// The same class with trivial IRoot operations, for plain new/delete.
class BenchLeafPlain final : public BenchLeaf {
 public:
  bool QueryInterface(const Ve::IID&, void**, int32_t) override { return false; }
  void Lock() override { ++count; }
  // Reaching 0 does not destroy the object; its lifetime belongs to the new and delete around it.
  int32_t Unlock() override { return --count; }
  uint32_t IsAutomatic() override { return 0; }
  int32_t GetLockCount() override { return count; }
  IRoot* GetRoot() override { return GetRawRoot(); }
  void Destroy() override {}
  int32_t count = 1;
};

const Ve::ClassRegistration* Registrations() {
  // Static, so the same table serves both registering and unregistering. It is passed without a
  // length, and the null entry closes it.
  static const Ve::ClassRegistration s_registrations[] = {
      VELL_CLASS_REGISTRATION(BenchLeafObject, 0),
      {nullptr, nullptr, 0},
  };
  return s_registrations;
}

struct PlainCounted {
  int32_t count = 1;
};

void BM_LockUnlock(benchmark::State& state) {
  BenchLeafObject* object = VellNew<BenchLeafObject>();
  for (auto _ : state) {
    // VellNew's reference is still held here, so this pair never releases the last one and the
    // object survives until the Unlock after the loop.
    object->Lock();
    object->Unlock();
    benchmark::DoNotOptimize(object);
  }
  object->Unlock();
}
BENCHMARK(BM_LockUnlock);

void BM_LockUnlockThroughIRoot(benchmark::State& state) {
  BenchLeafObject* object = VellNew<BenchLeafObject>();
  // GetRoot is needed because each of the four interfaces brings its own IRoot base, which makes a
  // plain conversion to IRoot* ambiguous.
  IRoot* root = object->GetRoot();
  for (auto _ : state) {
    // Hides where the pointer came from, so the compiler cannot use the known type to turn the
    // virtual calls into direct ones.
    benchmark::DoNotOptimize(root);
    root->Lock();
    root->Unlock();
  }
  object->Unlock();
}
BENCHMARK(BM_LockUnlockThroughIRoot);

void BM_PlainIncrementDecrement(benchmark::State& state) {
  auto* plain = new PlainCounted;
  for (auto _ : state) {
    ++plain->count;
    // Gives the peer the zero test that a release needs. The count goes 1, 2, 1, so the branch is
    // never taken.
    if (--plain->count == 0) {
      benchmark::DoNotOptimize(plain->count);
    }
    benchmark::DoNotOptimize(plain);
  }
  delete plain;
}
BENCHMARK(BM_PlainIncrementDecrement);

void BM_QueryInterfaceHit(benchmark::State& state) {
  BenchLeafObject* object = VellNew<BenchLeafObject>();
  IRoot* root = object->GetRoot();
  for (auto _ : state) {
    benchmark::DoNotOptimize(root);
    void* out = nullptr;
    root->QueryInterface(IBenchB::IID(), &out);
    // The query's result carries a reference, so the timed step includes giving it back; the
    // dynamic_cast peer has no such cost. The void* must be cast to the interface that was asked
    // for, as the object's other bases lie at other addresses.
    static_cast<IBenchB*>(out)->Unlock();
    benchmark::DoNotOptimize(out);
  }
  object->Unlock();
}
BENCHMARK(BM_QueryInterfaceHit);

void BM_DynamicCast(benchmark::State& state) {
  BenchLeafObject* object = VellNew<BenchLeafObject>();
  IRoot* root = object->GetRoot();
  for (auto _ : state) {
    benchmark::DoNotOptimize(root);
    // The cast searches the complete object's type information at run time, since an IRoot pointer
    // alone does not say where IBenchB lies.
    IBenchB* b = dynamic_cast<IBenchB*>(root);
    benchmark::DoNotOptimize(b);
  }
  object->Unlock();
}
BENCHMARK(BM_DynamicCast);

void BM_CreateInstanceById(benchmark::State& state) {
  // The id can be created only while the table is registered, so this stays outside the timed loop
  // along with its counterpart at the end.
  VellGetClasses().RegisterClass(Registrations());
  const Ve::Clsid clsid = BenchLeaf::Clsid();
  for (auto _ : state) {
    IRoot* object = nullptr;
    VellCreateInstance(clsid, IRoot::IID(), reinterpret_cast<void**>(&object));
    benchmark::DoNotOptimize(object);
    // Releases the only reference, so each iteration pays for creation and destruction, as new
    // with delete does.
    object->Unlock();
  }
  VellGetClasses().UnregisterClsids(Registrations());
}
BENCHMARK(BM_CreateInstanceById);

void BM_NewDelete(benchmark::State& state) {
  for (auto _ : state) {
    auto* object = new BenchLeafPlain;
    benchmark::DoNotOptimize(object);
    delete object;
  }
}
BENCHMARK(BM_NewDelete);

// Creation by id against new/delete timed in short batches taken in turn, each side keeping its
// best batch: load from other work on the machine then falls on both sides alike, where two
// separate runs may each meet a different load.
struct CreateByIdOnce {
  static void Run(const Ve::Clsid& clsid) {
    IRoot* object = nullptr;
    VellCreateInstance(clsid, IRoot::IID(), reinterpret_cast<void**>(&object));
    benchmark::DoNotOptimize(object);
    object->Unlock();
  }
};
struct NewDeleteOnce {
  // The id is unused; the parameter keeps the signature equal to CreateByIdOnce so that one batch
  // template can time either.
  static void Run(const Ve::Clsid&) {
    auto* object = new BenchLeafPlain;
    benchmark::DoNotOptimize(object);
    delete object;
  }
};

// Returns the lower of the best so far and this batch's time per operation: a batch of 1000 taking
// 45,000 ns gives 45, which replaces a best of 50 but not one of 40. Reading the clock once around
// the whole batch spreads its cost over 1000 operations.
template <class Operation>
double BestBatchNanoseconds(const Ve::Clsid& clsid, double best) {
  constexpr int kBatch = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) Operation::Run(clsid);
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return std::min(best, elapsed.count() / kBatch);
}

void BM_CreateInstanceByIdVsNewDelete(benchmark::State& state) {
  VellGetClasses().RegisterClass(Registrations());
  const Ve::Clsid clsid = BenchLeaf::Clsid();
  // Starting from infinity lets the first batch of each side set its best.
  double measured = std::numeric_limits<double>::infinity();
  double peer = measured;
  for (auto _ : state) {
    // One iteration holds a batch of each side, 2000 operations in all, so the per-side figures
    // are in the counters below and not in the table's time column.
    peer = BestBatchNanoseconds<NewDeleteOnce>(clsid, peer);
    measured = BestBatchNanoseconds<CreateByIdOnce>(clsid, measured);
  }
  state.counters["measured_ns"] = measured;
  state.counters["peer_ns"] = peer;
  VellGetClasses().UnregisterClsids(Registrations());
}
BENCHMARK(BM_CreateInstanceByIdVsNewDelete);

// The same plain class in a block of the object allocator (tracked allocation behind an object
// header), so the creation's cost splits into the allocator's share and the registry's and
// adapters' share.
void BM_NewDeleteInObjectBlock(benchmark::State& state) {
  for (auto _ : state) {
    void* block = VellInternalCreate(sizeof(BenchLeafPlain), "BenchLeafPlain");
    auto* object = new (block) BenchLeafPlain;
    benchmark::DoNotOptimize(object);
    // The object was built by placement new, so its destructor is called by hand, and before the
    // block goes back to the allocator it came from; delete would do neither correctly.
    object->~BenchLeafPlain();
    VellInternalFreeObject(block);
  }
}
BENCHMARK(BM_NewDeleteInObjectBlock);

std::vector<std::string> PoolTexts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    // The multiplier gives 64 distinct endings, from 0 to 498897, behind a shared 18-character
    // prefix, so comparing two texts has to go past the prefix to tell them apart.
    texts.push_back("effects/particles/" + std::to_string(i * 7919));
  }
  return texts;
}

void BM_SharedStringPoolHit(benchmark::State& state) {
  const std::vector<std::string> texts = PoolTexts();
  for (const std::string& text : texts) {
    // Fills the pool first, so that the timed loop asks only for texts already in it.
    VellAllocateSharedStringFromPool(text.c_str());
  }
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index, 64 going back to 0, and works only while PoolTexts returns 64
    // entries; another count needs another mask.
    const char* pooled = VellAllocateSharedStringFromPool(texts[i++ & 63].c_str());
    benchmark::DoNotOptimize(pooled);
  }
}
BENCHMARK(BM_SharedStringPoolHit);

void BM_UnorderedSetUnderMutex(benchmark::State& state) {
  const std::vector<std::string> texts = PoolTexts();
  std::unordered_set<std::string> pool;
  std::mutex mutex;
  auto intern = [&](const char* text) {
    std::lock_guard lock(mutex);
    // A std::string is built from the text even on a hit, because the set hashes and compares
    // strings. The returned pointer stays valid after the lock is released, as set elements do not
    // move when the table grows.
    return pool.emplace(text).first->c_str();
  };
  for (const std::string& text : texts) {
    intern(text.c_str());
  }
  size_t i = 0;
  for (auto _ : state) {
    const char* pooled = intern(texts[i++ & 63].c_str());
    benchmark::DoNotOptimize(pooled);
  }
}
BENCHMARK(BM_UnorderedSetUnderMutex);

}  // namespace

int main(int argc, char** argv) {
  // The run names have no suffix because the benchmarks above are registered without options. A
  // target such as "<= 1.2x" is parsed for its limit, so a ratio of 1.25 prints MISSED; a null
  // target prints "reported" and no verdict.
  return BenchRatioMain(
      argc, argv,
      {
          {"Lock/Unlock vs plain increment/decrement", "BM_LockUnlock",
           "BM_PlainIncrementDecrement", "<= 1.2x"},
          {"Lock/Unlock through IRoot* vs plain", "BM_LockUnlockThroughIRoot",
           "BM_PlainIncrementDecrement", nullptr},
          {"QueryInterface hit vs dynamic_cast", "BM_QueryInterfaceHit", "BM_DynamicCast", "<= 1x"},
          {"VellCreateInstance by id + release vs new/delete", "BM_CreateInstanceByIdVsNewDelete",
           nullptr, "<= 1.3x"},
          {"create by id vs new/delete, separate runs", "BM_CreateInstanceById", "BM_NewDelete",
           nullptr},
          {"new/delete in an object block vs new/delete", "BM_NewDeleteInObjectBlock",
           "BM_NewDelete", nullptr},
          {"create by id vs new/delete in an object block", "BM_CreateInstanceById",
           "BM_NewDeleteInObjectBlock", nullptr},
          {"shared-string pool hit vs unordered_set under a mutex", "BM_SharedStringPoolHit",
           "BM_UnorderedSetUnderMutex", "<= 1x"},
      });
}
