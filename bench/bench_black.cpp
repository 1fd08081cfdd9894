// Black files natively: creating a graph from a cached reader against creating the same
// objects through the registry and setting their members directly; and a 1,000-deep chain
// against a flat graph of as many objects, per object, for creation and for writing.
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "IList.h"
#include "IVellClasses.h"
#include "VellClass.h"
#include "VellTestClasses.h"
#include "python/VellModuleRegistry.h"
#include "serialisation/BlackReader.h"
#include "serialisation/BlackWriter.h"

namespace {

// Graph builds the objects, Write turns them into bytes, and CachedReader parses those bytes once
// so that a timed loop can call CreateObject repeatedly. Classes must be registered before an
// instance is created by name: Graph and BM_CreateThroughRegistry see to that, while Write and
// CachedReader rely on a graph having been built first. Release unlinks a graph before its last
// reference goes.
constexpr int kObjects = 1000;

void RegisterOnce() {
  // The comma expression makes registration part of a static's initialiser, so it runs on the
  // first call only.
  static const bool s_registered =
      (VeClasses->RegisterClasses(VellModuleClassRegistrations()), true);
  (void)s_registered;
}

VellTestHelperAttributes* NewAttributes() {
  void* out = nullptr;
  VeClasses->CreateInstanceByName("VellTestHelperAttributes", IRoot::IID(), &out);
  // The pointer was requested as IRoot, so it becomes IRoot again before the downcast; casting
  // void* straight to the class would skip any base offset.
  return static_cast<VellTestHelperAttributes*>(static_cast<IRoot*>(out));
}

// Item 150 gets "text 50", 150, 75.0 and 37.5: the strings repeat after 100 items, the numbers do
// not.
void Fill(VellTestHelperAttributes* item, int i) {
  item->myString = "text " + std::to_string(i % 100);
  item->myInt = i;
  item->myFloat = static_cast<float>(i) * 0.5f;
  item->myDouble = i * 0.25;
}

// A root holding kObjects items side by side, or each item holding the next.
VellSmartPtr<IRoot> Graph(bool chain) {
  RegisterOnce();
  VellTestHelperAttributes* root = NewAttributes();
  VellTestHelperAttributes* owner = root;
  for (int i = 0; i < kObjects; ++i) {
    VellTestHelperAttributes* item = NewAttributes();
    Fill(item, i);
    owner->myVector.Append(item);
    // Drops the creation reference and leaves the item to the vector, which also keeps it alive as
    // the next owner in a chain.
    item->Unlock();
    if (chain) owner = item;
  }
  return VellSmartPtr<IRoot>::Adopt(root);
}

std::string Write(IRoot* root) {
  RootNoLock<BlackWriter> writer;
  void* out = nullptr;
  VeClasses->CreateInstanceByName("MemStream", IVellStream::IID(), &out);
  VellSmartPtr<IVellStream> stream =
      VellSmartPtr<IVellStream>::Adopt(static_cast<IVellStream*>(out));
  writer.WriteObject(root, stream.get());
  std::string bytes(static_cast<size_t>(stream->GetSize()), '\0');
  stream->Seek(0, 0);
  stream->Read(bytes.data(), static_cast<int32_t>(bytes.size()));
  return bytes;
}

struct CachedReader {
  VellSmartPtr<IVellObjectBuilder> builder;
  explicit CachedReader(const std::string& bytes) {
    void* out = nullptr;
    VeClasses->CreateInstanceByName("BlackReader", IVellObjectBuilder::IID(), &out);
    builder = VellSmartPtr<IVellObjectBuilder>::Adopt(static_cast<IVellObjectBuilder*>(out));
    VeClasses->CreateInstanceByName("MemStream", IVellStream::IID(), &out);
    VellSmartPtr<IVellStream> stream =
        VellSmartPtr<IVellStream>::Adopt(static_cast<IVellStream*>(out));
    stream->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream->Seek(0, 0);
    static_cast<BlackReader*>(builder.get())->ReadForCachingFromStream(stream.get());
  }
};

// A chain is released from its end: releasing its root first would recurse 1,000 deep.
void Release(IRoot* root) {
  // A chain yields 1,001 entries, root first; a flat root has 1,000 children rather than one, so
  // the walk stops there. The entries hold references, so no item dies while the links are cut,
  // and afterwards none owns another.
  std::vector<VellSmartPtr<IRoot>> items{VellSmartPtr<IRoot>(root)};
  for (IRoot* at = root; at;) {
    auto* owner = static_cast<VellTestHelperAttributes*>(at);
    at = owner->myVector.Count() == 1 ? owner->myVector.GetAt(0) : nullptr;
    if (at) items.emplace_back(at);
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    static_cast<VellTestHelperAttributes*>(it->get())->myVector.Remove(-1);
}

void BM_CreateFromCachedReader(benchmark::State& state) {
  CachedReader reader(Write(Graph(state.range(0) != 0).get()));
  for (auto _ : state) {
    IRoot* made = reader.builder->CreateObject(0, nullptr);
    benchmark::DoNotOptimize(made);
    // Teardown is timed as well, for both shapes. Release drops just the references it took, so
    // the one from CreateObject still needs the Unlock.
    Release(made);
    made->Unlock();
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_CreateFromCachedReader)->Arg(0)->Arg(1)->UseRealTime();

void BM_CreateThroughRegistry(benchmark::State& state) {
  RegisterOnce();
  for (auto _ : state) {
    VellTestHelperAttributes* root = NewAttributes();
    for (int i = 0; i < kObjects; ++i) {
      VellTestHelperAttributes* item = NewAttributes();
      Fill(item, i);
      root->myVector.Append(item);
      item->Unlock();
    }
    benchmark::DoNotOptimize(root);
    root->Unlock();
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_CreateThroughRegistry)->UseRealTime();

void BM_Write(benchmark::State& state) {
  VellSmartPtr<IRoot> graph = Graph(state.range(0) != 0);
  // One iteration covers a new writer and stream and the copy into a string, not just the
  // serialisation.
  for (auto _ : state) benchmark::DoNotOptimize(Write(graph.get()));
  state.SetItemsProcessed(state.iterations() * kObjects);
  Release(graph.get());
}
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Arg and UseRealTime form the names, as in "BM_Write/1/real_time"; a name that matches no run
  // drops its row silently.
  return BenchRatioMain(
      argc, argv,
      {{"create from cached reader vs registry + members", "BM_CreateFromCachedReader/0/real_time",
        "BM_CreateThroughRegistry/real_time", "<= 2x"},
       {"create: 1,000-deep chain vs flat graph", "BM_CreateFromCachedReader/1/real_time",
        "BM_CreateFromCachedReader/0/real_time", "<= 1.5x"},
       {"write: 1,000-deep chain vs flat graph", "BM_Write/1/real_time", "BM_Write/0/real_time",
        "<= 1.5x"}});
}
