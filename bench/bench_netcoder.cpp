// The bit coder's signed 64-bit code against protobuf's varint coder (zigzag, as protobuf codes
// signed values): ten million writes into a buffer, then ten million reads back, per run.
// Values have a bit length spread evenly over 0 to 63 and either sign.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "BenchRatio.h"
#include "net/BitPacker.h"

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

constexpr size_t kCount = 10'000'000;
constexpr size_t kBufferBytes = kCount * 10;

const std::vector<int64_t>& Values() {
  static const std::vector<int64_t> values = [] {
    std::mt19937_64 random(7);
    std::vector<int64_t> v(kCount);
    for (int64_t& x : v) {
      const uint64_t bits = random() >> (random() % 64);
      x = static_cast<int64_t>(bits >> 1) * ((random() & 1) ? -1 : 1);
    }
    return v;
  }();
  return values;
}

// The values' sum, wrapping: what every reader must get back.
uint64_t ValuesSum() {
  static const uint64_t sum = [] {
    uint64_t s = 0;
    for (int64_t v : Values()) s += static_cast<uint64_t>(v);
    return s;
  }();
  return sum;
}

std::vector<uint8_t>& Buffer() {
  static std::vector<uint8_t> buffer(kBufferBytes);
  return buffer;
}

size_t WriteOurs() {
  BitPackerManaged writer(Buffer().data(), Buffer().size());
  for (int64_t v : Values()) writer.WriteVarInt64(v);
  std::span<const uint8_t> bytes;
  writer.Finish(&bytes);
  return bytes.size();
}

size_t WriteProtobuf() {
  uint8_t* out = Buffer().data();
  for (int64_t v : Values()) {
    out = CodedOutputStream::WriteVarint64ToArray(WireFormatLite::ZigZagEncode64(v), out);
  }
  return static_cast<size_t>(out - Buffer().data());
}

void BM_BitPackerVarInt64Write(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(WriteOurs());
}

void BM_ProtobufVarint64Write(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(WriteProtobuf());
}

void BM_BitPackerVarInt64Read(benchmark::State& state) {
  const size_t length = WriteOurs();
  for (auto _ : state) {
    BitPacker reader(Buffer().data(), length);
    uint64_t sum = 0;
    for (size_t i = 0; i < kCount; ++i) {
      int64_t v = 0;
      reader.ReadVarInt64(&v);
      sum += static_cast<uint64_t>(v);
    }
    if (sum != ValuesSum()) state.SkipWithError("values read back differ");
  }
}

void BM_ProtobufVarint64Read(benchmark::State& state) {
  const size_t length = WriteProtobuf();
  for (auto _ : state) {
    CodedInputStream input(Buffer().data(), static_cast<int>(length));
    uint64_t sum = 0;
    for (size_t i = 0; i < kCount; ++i) {
      uint64_t v = 0;
      input.ReadVarint64(&v);
      sum += static_cast<uint64_t>(WireFormatLite::ZigZagDecode64(v));
    }
    if (sum != ValuesSum()) state.SkipWithError("values read back differ");
  }
}

// A run is long (ten million values), so each is repeated and the best kept.
BENCHMARK(BM_ProtobufVarint64Write)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_BitPackerVarInt64Write)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ProtobufVarint64Read)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_BitPackerVarInt64Read)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // The values and the buffer's pages come first, outside every timed run.
  ValuesSum();
  WriteProtobuf();
  const std::vector<BenchRatio> ratios = {
      {"10M VarInt64 writes vs protobuf varint", "BM_BitPackerVarInt64Write/repeats:5",
       "BM_ProtobufVarint64Write/repeats:5", "<= 2x"},
      {"10M VarInt64 reads vs protobuf varint", "BM_BitPackerVarInt64Read/repeats:5",
       "BM_ProtobufVarint64Read/repeats:5", "<= 2x"},
  };
  return BenchRatioMain(argc, argv, ratios, [&](const BenchRatioReporter& reporter) {
    for (const BenchRatio& r : ratios) {
      const double ours = reporter.Nanoseconds(r.ours);
      const double peer = reporter.Nanoseconds(r.peer);
      if (ours <= 0 || peer <= 0) continue;
      std::printf("  %-52s %s\n", r.label, ours / peer <= 2.0 ? "ok" : "MISSED");
    }
  });
}
