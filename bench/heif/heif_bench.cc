// Measures previews of HEIC files (decode, shrink to 2048, orient, JPEG q85,
// thumbnail 640 q80).
//
//   heif_bench time OUTDIR FILE...   Generate each file in turn; prints CPU and wall ms per image
//   heif_bench memory OUTDIR FILE    one Generate; prints its peak memory against the size of
//                                    the decoded RGBA image (libheif has no reduced decode, so
//                                    that is the full picture)
//
// compare.py runs it beside heif-convert and vipsthumbnail.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "preview/decoder.h"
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
  std::fprintf(stderr, "heif_bench: %s\n", what.c_str());
  std::exit(1);
}

preview::Generated generate(const std::string& file, const std::string& outDir) {
  const std::string stem = outDir + "/" + baseName(file);
  preview::Options options;
  options.thumb_path = stem + "_thumb.jpg";
  auto result = preview::Generate(file, stem + "_preview.jpg", options);
  if (!result) die(file + ": " + result.error().message());
  return *result;
}

int timeFiles(const std::string& outDir, const std::vector<std::string>& files) {
  // One untimed run warms the page cache, the allocator and libheif's
  // decoders, as in a long-running engine.
  generate(files.front(), outDir);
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

int memory(const std::string& outDir, const std::string& file) {
  auto size = preview::Bounds(file);
  if (!size) die(size.error().message());
  const double decodedBytes =
      static_cast<double>(size->width) * static_cast<double>(size->height) * 4;
  // As in render_bench: a fixed mmap threshold hands every large block back
  // on free, so the peak RSS follows the job's live allocations.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const long before = rssKb();
  generate(file, outDir);
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double peak = static_cast<double>(usage.ru_maxrss - before) * 1024;
  std::printf("%s %lldx%lld: %.1f MB RGBA; job peak %.1f MB = %.2f x\n", baseName(file).c_str(),
              static_cast<long long>(size->width), static_cast<long long>(size->height),
              decodedBytes / 1e6, peak / 1e6, peak / decodedBytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "time") {
    return timeFiles(args[1], {args.begin() + 2, args.end()});
  }
  if (args.size() == 3 && args[0] == "memory") return memory(args[1], args[2]);
  std::fprintf(stderr, "usage: heif_bench time OUTDIR FILE... | memory OUTDIR FILE\n");
  return 2;
}
