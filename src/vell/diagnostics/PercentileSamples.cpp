#include "diagnostics/PercentileSamples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kReserved = 32768;
// Up to here a comparison sort beats the radix passes.
constexpr size_t kRadixThreshold = 4096;
// Most counters one buffer of 32-bit integers may hold.
constexpr int64_t kMaxPercentilePoints = 1073741823;

constexpr std::string_view kCutoffRange = "Error, cutoff point should be in the range 0 to 1.";
constexpr std::string_view kStepRange = "Error, step size should be in the range 0 to 1.";
constexpr std::string_view kStepNotPositive = "Error, step size should be greater than 0.";
constexpr std::string_view kTooManyPoints = "Error, too many percentile points.";

// A double truncated toward zero as a signed 32-bit integer; a value that does not fit (and
// not-a-number) gives the most negative one.
int32_t ToInt32(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The bits of a double as an unsigned key in the same order (no not-a-number here).
uint64_t SortKey(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits & 0x8000000000000000ull ? ~bits : bits | 0x8000000000000000ull;
}

double FromSortKey(uint64_t key) {
  const uint64_t bits = key & 0x8000000000000000ull ? key & ~0x8000000000000000ull : ~key;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Least-significant-digit radix sort, 16-bit digits; passes whose digit never varies are skipped.
void RadixSort(double* values, size_t n) {
  std::vector<uint64_t> keys(n), scratch(n);
  for (size_t i = 0; i < n; ++i) keys[i] = SortKey(values[i]);
  constexpr int kDigitBits = 16;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  std::vector<uint32_t> counts(kBuckets * 4, 0);
  for (size_t i = 0; i < n; ++i) {
    for (int pass = 0; pass < 4; ++pass)
      ++counts[pass * kBuckets + ((keys[i] >> (pass * kDigitBits)) & 0xffff)];
  }
  uint64_t* from = keys.data();
  uint64_t* to = scratch.data();
  for (int pass = 0; pass < 4; ++pass) {
    uint32_t* count = &counts[pass * kBuckets];
    if (count[(from[0] >> (pass * kDigitBits)) & 0xffff] == n) continue;
    uint32_t offset = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      const uint32_t c = count[b];
      count[b] = offset;
      offset += c;
    }
    for (size_t i = 0; i < n; ++i) to[count[(from[i] >> (pass * kDigitBits)) & 0xffff]++] = from[i];
    std::swap(from, to);
  }
  for (size_t i = 0; i < n; ++i) values[i] = FromSortKey(from[i]);
}

}  // namespace

PercentileSamples::PercentileSamples() {
  m_samples.reserve(kReserved);
}

void PercentileSamples::Sort() {
  const size_t n = m_samples.size();
  if (m_sorted == n) return;
  double* data = m_samples.data();
  const size_t tail = n - m_sorted;
  if (tail >= kRadixThreshold && tail * 4 > n) {
    RadixSort(data, n);
  } else {
    std::sort(data + m_sorted, data + n);
    std::inplace_merge(data, data + m_sorted, data + n);
  }
  m_sorted = n;
}

std::string_view PercentileSamples::GetPercentiles(double start, double step, Values& out) {
  out.clear();
  const size_t n = m_samples.size();
  if (n == 0) return {};
  if (!(step > 0)) return kStepNotPositive;
  Sort();
  const double max = m_samples.back();
  if (start > max) return {};
  const int64_t count = int64_t{ToInt32(std::ceil((max - start) / step))} + 1;
  if (count < 1 || count > kMaxPercentilePoints) return kTooManyPoints;
  out.reserve(static_cast<size_t>(count));
  const double* begin = m_samples.data();
  const double* end = begin + n;
  double threshold = start;
  for (int64_t i = 0; i < count; ++i) {
    const size_t above = static_cast<size_t>(end - std::upper_bound(begin, end, threshold));
    out.push_back(static_cast<double>(above) / static_cast<double>(n));
    threshold += step;
  }
  return {};
}

std::string_view PercentileSamples::GetValuesForPercentiles(double cutoff, double step,
                                                            Values& out) {
  out.clear();
  const size_t n = m_samples.size();
  if (n == 0) return {};
  if (cutoff > 1 || cutoff < 0) return kCutoffRange;
  if (step > 1 || step < 0) return kStepRange;
  Sort();
  const int32_t k = ToInt32(std::ceil((1.0 - cutoff) / step));
  const double count = static_cast<double>(n);
  for (int64_t i = 0; i <= k; ++i) {
    // A point below 0% (cutoff under the step) reads the smallest sample.
    const int32_t index = ToInt32(count - (static_cast<double>(i) * step) * count - 0.5);
    out.push_back(m_samples[index < 0 ? 0 : static_cast<size_t>(index)]);
  }
  return {};
}
