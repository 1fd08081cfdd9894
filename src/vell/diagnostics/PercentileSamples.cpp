#include "diagnostics/PercentileSamples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kReserved = 32768;
// Up to here a comparison sort beats distributing.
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

// Distribution sort: samples go to buckets by their place between the smallest and the
// largest, then each (small) bucket is sorted. Skewed data only makes buckets larger; every
// bucket is still sorted by comparison, so the result is always fully sorted.
void DistributionSort(PercentileSamples::Values& samples) {
  double* values = samples.data();
  const size_t n = samples.size();
  const auto [low, high] = std::minmax_element(values, values + n);
  const double min = *low, range = *high - *low;
  if (!(range > 0) || !std::isfinite(range)) {
    std::sort(values, values + n);
    return;
  }
  const size_t buckets = n / 8 + 1;
  const double scale = static_cast<double>(buckets) / range;
  const auto bucketOf = [&](double x) {
    const double place = (x - min) * scale;
    return place >= static_cast<double>(buckets - 1) ? buckets - 1 : static_cast<size_t>(place);
  };
  std::vector<uint32_t> start(buckets + 1, 0);
  std::vector<uint32_t> bucket(n);
  for (size_t i = 0; i < n; ++i)
    ++start[(bucket[i] = static_cast<uint32_t>(bucketOf(values[i]))) + 1];
  for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  PercentileSamples::Values scratch(n, samples.get_allocator());
  for (size_t i = 0; i < n; ++i) scratch[next[bucket[i]]++] = values[i];
  for (size_t b = 0; b < buckets; ++b) {
    double* first = scratch.data() + start[b];
    double* last = scratch.data() + start[b + 1];
    // Insertion sort for the usual handful, the library's sort for a crowded bucket.
    if (last - first > 16) {
      std::sort(first, last);
      continue;
    }
    for (double* i = first + 1; i < last; ++i) {
      const double x = *i;
      double* j = i;
      for (; j > first && x < j[-1]; --j) *j = j[-1];
      *j = x;
    }
  }
  // The sorted copy becomes the samples (a later Add grows it again).
  samples.swap(scratch);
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
    DistributionSort(m_samples);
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
