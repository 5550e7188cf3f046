// The embedded-JPEG scan over a 50 MB RAW-like buffer, against the floor
// of any such scan: memchr finding every 0xFF byte of the same buffer.
// Compare the two bytes_per_second figures (the scan should stay within 3x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "preview/embedded.h"
#include "support/preview/fixtures.h"

namespace {

using preview::testing::JPEGParams;
using preview::testing::MakeJPEG;
using preview::testing::MakeLosslessJPEG;
using preview::testing::TiffBuilder;

constexpr size_t kSize = size_t{50} << 20;

enum class Sensor { kRandomBytes, kTwelveBit };

// TIFF header and IFD0, a 160x120 thumbnail, a 1620x1080 preview, the
// lossless frame header of the sensor data, then sensor bytes to 50 MB.
const std::string& rawLike(Sensor sensor) {
  static std::string buffers[2];
  std::string& data = buffers[static_cast<int>(sensor)];
  if (!data.empty()) return data;
  JPEGParams thumb;
  thumb.width = 160;
  thumb.height = 120;
  JPEGParams preview;
  preview.width = 1620;
  preview.height = 1080;
  uint32_t at;
  data = TiffBuilder(true)
             .Short(0x0112, {1})
             .Append(MakeJPEG(thumb), &at)
             .Append(MakeJPEG(preview), &at)
             .Append(MakeLosslessJPEG(6000, 4000), &at)
             .Build();
  std::mt19937_64 rng(42);
  data.reserve(kSize);
  while (data.size() + 8 <= kSize) {
    uint64_t v = rng();
    // 12-bit samples in 16-bit little-endian words: high bytes never 0xFF.
    if (sensor == Sensor::kTwelveBit) v &= 0x0FFF0FFF0FFF0FFFull;
    data.append(reinterpret_cast<const char*>(&v), 8);
  }
  data.resize(kSize, '\0');
  return data;
}

void BM_MemchrFF(benchmark::State& state) {
  const std::string& data = rawLike(static_cast<Sensor>(state.range(0)));
  for (auto _ : state) {
    size_t count = 0;
    const char* p = data.data();
    const char* end = p + data.size();
    while (p < end) {
      const void* hit = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
      if (hit == nullptr) break;
      ++count;
      p = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_LargestEmbeddedJPEGOffset(benchmark::State& state) {
  const std::string& data = rawLike(static_cast<Sensor>(state.range(0)));
  for (auto _ : state) {
    auto offset = preview::largestEmbeddedJPEGOffset(data);
    if (!offset) state.SkipWithError("no embedded JPEG found");
    benchmark::DoNotOptimize(offset);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_MemchrFF)->Arg(0)->Arg(1)->ArgName("twelveBitSensor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargestEmbeddedJPEGOffset)->Arg(0)->Arg(1)->ArgName("twelveBitSensor")->Unit(benchmark::kMillisecond);

}  // namespace
