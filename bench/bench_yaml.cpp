// Native YAML benchmarks, each against a peer from the same run: Base64 of 1 MiB against
// OpenSSL's block coder, the event cache fill against a bare libyaml parse loop, creation from
// the cache against creation from a cached black reader, and writing against emitting the same
// events straight to a string.
#include <openssl/evp.h>
#include <yaml.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "IVellClasses.h"
#include "IVellStream.h"
#include "VellTestClasses.h"
#include "python/VellModuleRegistry.h"
#include "serialisation/BlackReader.h"
#include "serialisation/BlackWriter.h"
#include "serialisation/VellBase64.h"
#include "serialisation/YamlReader.h"
#include "serialisation/YamlWriter.h"

namespace {

// Number of items under the root, and the item count each graph benchmark reports per iteration.
constexpr int32_t kObjects = 10000;
constexpr size_t kBlock = 1 << 20;

// Creates a class by its registered name and returns it as interface I. The static belongs to each
// instantiation, so registration runs once for each interface used here: IRoot, IVellMemStream and
// IVellObjectBuilder.
template <class I>
VellSmartPtr<I> Make(const char* className) {
  static const bool registered = (VeClasses->RegisterClasses(VellModuleClassRegistrations()), true);
  (void)registered;
  VellSmartPtr<I> object;
  VeClasses->CreateInstanceByName(className, I::IID(), object.AsOut());
  return object;
}

// The black benchmark's graph, smaller: a root whose myVector holds the items.
IRoot* Graph() {
  // Built on the first call and kept until the process ends, so callers get a borrowed pointer and
  // every benchmark works on the same graph.
  static VellSmartPtr<IRoot> s_root = [] {
    VellSmartPtr<IRoot> root = Make<IRoot>("VellTestHelperAttributes");
    // The type passed to VellPartOf and the type in the cast must name the same class.
    auto* attributes = static_cast<VellTestHelperAttributes*>(
        VellPartOf(root.get(), VellTestHelperAttributes::ClassType_()));
    for (int32_t i = 0; i < kObjects; ++i) {
      VellSmartPtr<IRoot> item = Make<IRoot>("VellTestHelperAttributes");
      auto* fields = static_cast<VellTestHelperAttributes*>(
          VellPartOf(item.get(), VellTestHelperAttributes::ClassType_()));
      // The values depend only on i, so every run has the same graph. Item 1234 gets "text 234",
      // 1234, 617.0 and 308.5; each string occurs ten times among the 10,000 items.
      fields->myString = "text " + std::to_string(i % 1000);
      fields->myInt = i;
      fields->myFloat = static_cast<float>(i) * 0.5f;
      fields->myDouble = i * 0.25;
      // The smart pointer lets go of the item at the end of each pass, so from then on the list
      // keeps it alive.
      attributes->myVector.Append(item.get());
    }
    return root;
  }();
  return s_root.get();
}

// The graph as YamlWriter writes it, made once. The cache fill and the bare parse loop both read
// this text, so their times cover the same input.
const std::string& Text() {
  static const std::string s_text = [] {
    RootNoLock<YamlWriter> writer;
    std::string text;
    writer.WriteObjectToString(Graph(), text);
    return text;
  }();
  return s_text;
}

// Wraps existing bytes in a memory stream. The callers pass the static text, which outlives the
// stream. The length is cast to 32 bits, so the text must stay below 4 GiB.
VellSmartPtr<IVellMemStream> StreamOf(const std::string& bytes) {
  VellSmartPtr<IVellMemStream> stream = Make<IVellMemStream>("MemStream");
  stream->SetBuffer(const_cast<char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  return stream;
}

const std::vector<uint8_t>& Bytes() {
  static const std::vector<uint8_t> s_bytes = [] {
    std::vector<uint8_t> bytes(kBlock);
    uint32_t x = 20;
    // A linear congruential generator with a fixed start, so each run codes the same bytes;
    // unsigned overflow wraps by definition. Bits 16 to 23 are taken because the lowest bits of
    // such a generator repeat quickly. The first step gives x = 595480765 and the byte 126.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    return bytes;
  }();
  return s_bytes;
}

const std::string& Encoded() {
  static const std::string s_text = [] {
    // Room for the padded text: 1048576 / 3 is 349525 with one byte over, so 349526 groups of four
    // make 1398104 characters. The resize then cuts the string to the length the encoder returns.
    std::string text(4 * (kBlock / 3 + 1), '\0');
    text.resize(
        VellBase64Encode(Bytes().data(), kBlock, text.data(), static_cast<uint32_t>(text.size())));
    return text;
  }();
  return s_text;
}

void BM_Base64Encode(benchmark::State& state) {
  std::vector<char> out(4 * (kBlock / 3 + 1));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        VellBase64Encode(Bytes().data(), kBlock, out.data(), static_cast<uint32_t>(out.size())));
  // Both encoders and both decoders count the raw 1 MiB block, not the longer text, so their
  // throughputs compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Base64Encode);

void BM_EvpEncodeBlock(benchmark::State& state) {
  // One byte more than the text, because EVP_EncodeBlock ends its output with a NUL.
  std::vector<unsigned char> out(4 * (kBlock / 3 + 1) + 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), Bytes().data(), kBlock));
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_EvpEncodeBlock);

void BM_Base64Decode(benchmark::State& state) {
  std::vector<uint8_t> out(Encoded().size());
  for (auto _ : state)
    benchmark::DoNotOptimize(VellBase64Decode(Encoded().data(),
                                              static_cast<uint32_t>(Encoded().size()), out.data(),
                                              static_cast<uint32_t>(out.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Base64Decode);

void BM_EvpDecodeBlock(benchmark::State& state) {
  // EVP_DecodeBlock writes three bytes for every four characters, padding included: 1398104
  // characters give 1048578 bytes, two more than the block. A buffer as long as the text holds
  // them.
  std::vector<unsigned char> out(Encoded().size());
  for (auto _ : state)
    benchmark::DoNotOptimize(
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(Encoded().data()),
                        static_cast<int>(Encoded().size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_EvpDecodeBlock);

// A reader is filled once (the resource manager's use); its teardown is not timed.
void BM_YamlCacheFill(benchmark::State& state) {
  for (auto _ : state) {
    // Making the reader and its stream is kept out of the time; each iteration needs a new reader.
    state.PauseTiming();
    VellSmartPtr<IVellObjectBuilder> builder = Make<IVellObjectBuilder>("YamlReader");
    VellSmartPtr<IVellMemStream> stream = StreamOf(Text());
    state.ResumeTiming();
    if (!static_cast<YamlReader*>(builder.get())->ReadForCachingFromStream(stream.get()))
      state.SkipWithError("fill");
    state.PauseTiming();
    builder = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_YamlCacheFill)->Unit(benchmark::kMillisecond);

// The least work a libyaml reader can do on the text: make each event and free it. libyaml does
// not copy the input string, so the text must outlive the parser.
void BM_BareParseLoop(benchmark::State& state) {
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(Text().data()),
                                 Text().size());
    for (bool done = false; !done;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) break;
      // Read before the delete, which clears the event and its type. A parse error leaves the loop
      // through the break above instead.
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_BareParseLoop)->Unit(benchmark::kMillisecond);

void BM_YamlCreateFromCache(benchmark::State& state) {
  VellSmartPtr<IVellObjectBuilder> builder = Make<IVellObjectBuilder>("YamlReader");
  // Fills the cache once, outside the timed loop. The temporary stream is let go when this
  // statement ends, so the loop works from the reader alone.
  static_cast<YamlReader*>(builder.get())->ReadForCachingFromStream(StreamOf(Text()).get());
  // Adopt takes over the returned reference and the temporary drops it at once, so the time covers
  // releasing the graph as well as creating it. The black benchmark does the same, which keeps the
  // two comparable.
  for (auto _ : state) VellSmartPtr<IRoot>::Adopt(builder->CreateObject(0, nullptr));
  state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_YamlCreateFromCache)->Unit(benchmark::kMillisecond);

void BM_BlackCreateFromCache(benchmark::State& state) {
  RootNoLock<BlackWriter> writer;
  VellSmartPtr<IVellMemStream> file = Make<IVellMemStream>("MemStream");
  writer.WriteObject(Graph(), file.get());
  // The stream just written is read next, so it must go back to its start.
  file->Seek(0, 0);
  VellSmartPtr<IVellObjectBuilder> builder = Make<IVellObjectBuilder>("BlackReader");
  static_cast<BlackReader*>(builder.get())->ReadForCachingFromStream(file.get());
  for (auto _ : state) VellSmartPtr<IRoot>::Adopt(builder->CreateObject(0, nullptr));
  state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_BlackCreateFromCache)->Unit(benchmark::kMillisecond);

void BM_YamlWrite(benchmark::State& state) {
  RootNoLock<YamlWriter> writer;
  for (auto _ : state) {
    // A new string each time, as in BM_BareEmit, so both pay for growing the output.
    std::string text;
    writer.WriteObjectToString(Graph(), text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_YamlWrite)->Unit(benchmark::kMillisecond);

// The emitter's write handler, called whenever its buffer is written out, so it appends instead of
// assigning. Data is the string given to yaml_emitter_set_output; returning 0 would tell libyaml
// that the write failed.
int AppendOutput(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<char*>(buffer), size);
  return 1;
}

// The writer's events for the graph, made and emitted one by one: what the writer adds on top
// is its member walk and the queue.
void BM_BareEmit(benchmark::State& state) {
  auto* root = static_cast<VellTestHelperAttributes*>(
      VellPartOf(Graph(), VellTestHelperAttributes::ClassType_()));
  for (auto _ : state) {
    std::string text;
    yaml_emitter_t emitter;
    yaml_emitter_initialize(&emitter);
    yaml_emitter_set_indent(&emitter, 4);
    yaml_emitter_set_output(&emitter, &AppendOutput, &text);
    yaml_event_t event;
    // libyaml copies the value, so temporaries such as std::to_string results may be passed. With
    // no tag given, an implicit flag must be set or the emitter refuses the scalar. Emitting takes
    // ownership of the event, so the one variable is reused without yaml_event_delete.
    const auto scalar = [&](const std::string& value, bool quoted) {
      yaml_scalar_event_initialize(
          &event, nullptr, nullptr, reinterpret_cast<const yaml_char_t*>(value.data()),
          static_cast<int>(value.size()), 1, quoted ? 1 : 0,
          quoted ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE);
      yaml_emitter_emit(&emitter, &event);
    };
    // The emitter accepts events only in grammatical order: stream, document, root mapping, then
    // the sequence of item mappings, with each start closed by its end in reverse order below.
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    yaml_emitter_emit(&emitter, &event);
    // The final 1 makes the document start implicit, so no "---" line is asked for.
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    yaml_emitter_emit(&emitter, &event);
    yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    yaml_emitter_emit(&emitter, &event);
    scalar("type", false);
    scalar("VellTestHelperAttributes", false);
    scalar("myVector", false);
    yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_ANY_SEQUENCE_STYLE);
    yaml_emitter_emit(&emitter, &event);
    // Ample for this graph: the largest double, 2499.75, prints as 2499.750000000000, which is 17
    // characters.
    char number[64];
    for (int32_t i = 0; i < root->myVector.Count(); ++i) {
      auto* item = static_cast<VellTestHelperAttributes*>(
          VellPartOf(root->myVector.GetAt(i), VellTestHelperAttributes::ClassType_()));
      yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
      yaml_emitter_emit(&emitter, &event);
      scalar("type", false);
      scalar("VellTestHelperAttributes", false);
      scalar("myString", false);
      // The only quoted scalar; keys, type names and numbers leave the style to the emitter.
      scalar(item->myString, true);
      scalar("myInt", false);
      scalar(std::to_string(item->myInt), false);
      scalar("myFloat", false);
      // Fixed decimals set the length of the output: item 1 gives 0.5000000 here and
      // 0.250000000000 for its double.
      std::snprintf(number, sizeof(number), "%.7f", static_cast<double>(item->myFloat));
      scalar(number, false);
      scalar("myDouble", false);
      std::snprintf(number, sizeof(number), "%.12f", item->myDouble);
      scalar(number, false);
      yaml_mapping_end_event_initialize(&event);
      yaml_emitter_emit(&emitter, &event);
    }
    yaml_sequence_end_event_initialize(&event);
    yaml_emitter_emit(&emitter, &event);
    yaml_mapping_end_event_initialize(&event);
    yaml_emitter_emit(&emitter, &event);
    yaml_document_end_event_initialize(&event, 1);
    yaml_emitter_emit(&emitter, &event);
    yaml_stream_end_event_initialize(&event);
    yaml_emitter_emit(&emitter, &event);
    // What is still buffered must reach text before the delete frees the buffer.
    yaml_emitter_flush(&emitter);
    yaml_emitter_delete(&emitter);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_BareEmit)->Unit(benchmark::kMillisecond);

// Each pair is looked up by name, so these strings must match the functions registered above.
const std::vector<BenchRatio> kRatios = {
    {"Base64 encode 1 MiB vs EVP_EncodeBlock", "BM_Base64Encode", "BM_EvpEncodeBlock", "<= 1.0x"},
    {"Base64 decode 1 MiB vs EVP_DecodeBlock", "BM_Base64Decode", "BM_EvpDecodeBlock", "<= 1.0x"},
    {"YAML cache fill vs bare libyaml parse loop", "BM_YamlCacheFill", "BM_BareParseLoop",
     "<= 1.3x"},
    {"YAML creation from cache vs black creation", "BM_YamlCreateFromCache",
     "BM_BlackCreateFromCache", "<= 2.5x"},
    {"YAML writing vs bare emission of its events", "BM_YamlWrite", "BM_BareEmit", "<= 1.5x"},
};

}  // namespace

int main(int argc, char** argv) {
  return BenchRatioMain(argc, argv, kRatios);
}
