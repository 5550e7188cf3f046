// Measures preview rendering and writes sample pictures.
//
//   render_bench time OUTDIR FILE...    Generate (preview 2048 q85 + thumbnail 640 q80) of each
//                                       file in turn; prints ms per image
//   render_bench memory OUTDIR FILE     one Generate; prints its peak memory against the size of
//                                       the decoded RGBA image (a JPEG's as scaled on decoding;
//                                       any other format's at full size)
//   render_bench psnr FILE...           PSNR of the fast path (DCT-scaled decode + Catmull-Rom)
//                                       against a full decode + Catmull-Rom, same output size
//   render_bench samples PHOTO OUTDIR   previews with the three watermark layouts
//
// Run it on one core (taskset -c 0) for figures comparable with single-process tools.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "preview/decoder.h"
#include "preview/downscale.h"
#include "preview/file_bytes.h"
#include "preview/jpeg_decode.h"
#include "preview/jpeg_header.h"
#include "preview/preview.h"

namespace {

double nowMs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "render_bench: %s\n", what.c_str());
  std::exit(1);
}

preview::Generated generate(const std::string& file, const std::string& outDir,
                            preview::Options options = {}) {
  const std::string stem = outDir + "/" + baseName(file);
  options.thumb_path = stem + "_thumb.jpg";
  auto result = preview::Generate(file, stem + "_preview.jpg", options);
  if (!result) die(file + ": " + result.error().message());
  return *result;
}

int timeFiles(const std::string& outDir, const std::vector<std::string>& files) {
  // One untimed run warms the page cache and the allocator, as a
  // long-running engine would be.
  generate(files.front(), outDir);
  // CPU time is what the comparison uses: on a shared machine the wall
  // clock also counts time spent waiting for a core.
  double wall = 0, cpu = 0;
  for (const auto& f : files) {
    const double start = nowMs(), startCpu = nowMs(CLOCK_PROCESS_CPUTIME_ID);
    const auto g = generate(f, outDir);
    const double ms = nowMs() - start, cpuMs = nowMs(CLOCK_PROCESS_CPUTIME_ID) - startCpu;
    wall += ms, cpu += cpuMs;
    std::printf("%s %lldx%lld cpu %.1f ms wall %.1f ms\n", baseName(f).c_str(),
                static_cast<long long>(g.width), static_cast<long long>(g.height), cpuMs, ms);
  }
  const double n = static_cast<double>(files.size());
  std::printf("images %zu mean cpu %.1f ms wall %.1f ms per image\n", files.size(), cpu / n,
              wall / n);
  return 0;
}

long rssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The RGBA bytes the decoder of `file` produces for a preview, and how it
// describes them: JPEGs are scaled down while decoding, other formats are
// decoded whole.
std::pair<double, std::string> decodedSize(const std::string& file) {
  bool complete = false;
  auto header = preview::ReadFilePrefix(file, 1 << 20, &complete);
  if (!header) die(header.error().message());
  if (auto jpeg = preview::ReadJPEGHeader(*header)) {
    const int n = preview::JPEGScaleNumerator(jpeg->width, jpeg->height, preview::kDefaultMaxEdge);
    const double bytes = static_cast<double>((jpeg->width * n + 7) / 8) *
                         static_cast<double>((jpeg->height * n + 7) / 8) * 4;
    return {bytes, "decoded at " + std::to_string(n) + "/8"};
  }
  auto size = preview::Bounds(file);
  if (!size) die(size.error().message());
  return {static_cast<double>(size->width) * static_cast<double>(size->height) * 4,
          std::to_string(size->width) + "x" + std::to_string(size->height)};
}

int memory(const std::string& outDir, const std::string& file) {
  const auto [decodedBytes, how] = decodedSize(file);
  // glibc keeps freed large blocks in its heap once its mmap threshold has
  // adapted upwards, so RSS would count memory the job no longer holds.
  // A fixed threshold returns every large block on free, and the peak RSS
  // then follows the job's live allocations.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const long before = rssKb();
  generate(file, outDir);
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(usage.ru_maxrss - before) * 1024;
  std::printf("%s %s: %.1f MB RGBA; job peak %.1f MB = %.2f x\n", baseName(file).c_str(),
              how.c_str(), decodedBytes / 1e6, peak / 1e6, peak / decodedBytes);
  return 0;
}

double psnr(const preview::Image& a, const preview::Image& b) {
  double sum = 0;
  for (int64_t y = 0; y < a.height(); ++y) {
    const uint8_t* p = a.row(y);
    const uint8_t* q = b.row(y);
    for (int64_t i = 0; i < a.width() * 4; ++i) {
      if (i % 4 == 3) continue;
      const double d = static_cast<double>(p[i]) - q[i];
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(a.width() * a.height()) * 3);
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

int psnrFiles(const std::vector<std::string>& files) {
  double worst = INFINITY;
  for (const auto& f : files) {
    auto data = preview::ReadWholeFile(f);
    if (!data) die(data.error().message());
    preview::DecodeOptions fast;
    fast.min_long_edge = preview::kDefaultMaxEdge;
    auto full = preview::DecodeJPEG(*data);
    auto reduced = preview::DecodeJPEG(*data, fast);
    if (!full || !reduced) die(f + ": decode failed");
    const auto size = preview::scaledSize(full->size(), preview::kDefaultMaxEdge);
    const double db = psnr(preview::resample(*full, size), preview::resample(*reduced, size));
    worst = std::min(worst, db);
    std::printf("%s %.2f dB\n", baseName(f).c_str(), db);
  }
  std::printf("lowest %.2f dB\n", worst);
  return 0;
}

int samples(const std::string& photo, const std::string& outDir) {
  struct Sample {
    const char* name;
    const char* position;
    int64_t opacity;
  } const kSamples[] = {
      {"diagonal", "", 0},
      {"corner", "corner", 80},
      {"tiled", "tiled", 35},
  };
  for (const auto& s : kSamples) {
    preview::Options options;
    options.watermark_text = "© Sample Studio 2024";
    options.watermark_position = s.position;
    options.watermark_opacity = s.opacity;
    const std::string out = outDir + "/watermark_" + s.name + ".jpg";
    auto result = preview::Generate(photo, out, options);
    if (!result) die(result.error().message());
    std::printf("%s %lldx%lld\n", out.c_str(), static_cast<long long>(result->width),
                static_cast<long long>(result->height));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "time") {
    return timeFiles(args[1], {args.begin() + 2, args.end()});
  }
  if (args.size() == 3 && args[0] == "memory") return memory(args[1], args[2]);
  if (args.size() >= 2 && args[0] == "psnr") return psnrFiles({args.begin() + 1, args.end()});
  if (args.size() == 3 && args[0] == "samples") return samples(args[1], args[2]);
  std::fprintf(stderr,
               "usage: render_bench time OUTDIR FILE... | memory OUTDIR FILE | psnr FILE... | "
               "samples PHOTO OUTDIR\n");
  return 2;
}
