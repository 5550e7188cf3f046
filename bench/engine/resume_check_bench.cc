// What checking a kept transfer costs before it goes on: every kept part is
// read again and its digest compared with the one kept when it was sent.
// Measured against one plain sequential read of the same file, both with the
// file's pages dropped from the page cache first (POSIX_FADV_DONTNEED after a
// sync, which needs no privilege), so the figure is what a restart after a
// crash pays. Every part is kept, as after a crash just before the last
// part. The whole-file SHA-256 that parts kept without a digest (by an older
// version) fall back to is measured beside them.
//
//   resume_check_bench [FILE] [SIZE_MIB] [PART_MIB] [ROUNDS]
//     defaults: /tmp/resume-check.bin, 1024 (the file is made when missing),
//     8 (the service's part size), 5
// Each round measures all three in turn; the minimum and median of each are
// printed, since other work on the machine only ever slows a run down.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/fingerprint.h"
#include "engine/sending/kept_parts_check.h"
#include "engine/sending/multipart.h"
#include "util/xxh3_digest.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drops the file's pages from the page cache; true when the system agreed.
bool DropCached(int fd) {
  ::fdatasync(fd);
  return ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
}

// Seconds `work` takes on a cold file; false from `work` ends the bench.
double Cold(int fd, const std::function<bool()>& work) {
  DropCached(fd);
  const auto start = Clock::now();
  if (!work()) {
    std::fprintf(stderr, "a measured run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool ReadAll(int fd, int64_t size) {
  std::vector<char> buffer(1 << 20);
  for (int64_t offset = 0; offset < size;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got <= 0) return false;
    offset += got;
  }
  return true;
}

// The transfer as kept after every part of `path` was stored.
store::KeptTransfer EveryPartKept(const engine::TransferFile& file, const std::string& path,
                                  int64_t part_size) {
  store::KeptTransfer kept;
  kept.target = {"original", path, "album", "folder"};
  kept.size = file.size;
  kept.mod_time_ns = file.mod_time_ns;
  kept.content_hash = engine::hashContent(path).value().whole;
  kept.part_size = part_size;
  std::string part(static_cast<size_t>(part_size), '\0');
  for (int n = 1; n <= engine::PartCount(file.size, part_size); ++n) {
    const ssize_t got = ::pread(file.fd.get(), part.data(), part.size(), (n - 1) * part_size);
    kept.parts[n] = "etag";
    kept.part_digests[n] = util::Xxh3Hex(std::string_view(part.data(), std::max<ssize_t>(got, 0)));
  }
  return kept;
}

struct Spread {
  double min = 0;
  double median = 0;
};

Spread SpreadOf(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return {seconds.front(), seconds[seconds.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/tmp/resume-check.bin";
  const int64_t size = (argc > 2 ? std::stoll(argv[2]) : 1024) << 20;
  const int64_t part_size = (argc > 3 ? std::stoll(argv[3]) : 8) << 20;
  const int rounds = std::max(1, argc > 4 ? std::stoi(argv[4]) : 5);
  if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != static_cast<uintmax_t>(size)) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (int64_t mib = 0; mib < (size >> 20); ++mib) {
      for (size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>(mib * 7 + i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto file = engine::OpenTransferFile(path);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message().c_str());
    return 1;
  }
  const int fd = file->fd.get();
  const store::KeptTransfer kept = EveryPartKept(*file, path, part_size);
  store::KeptTransfer undigested = kept;
  for (auto& [n, digest] : undigested.part_digests) digest.clear();

  const bool cold = DropCached(fd);
  std::vector<double> check, read, whole;
  for (int round = 0; round < rounds; ++round) {
    check.push_back(Cold(fd, [&] {
      const auto found = engine::checkKeptParts(*file, kept, {});
      return found && found->changed.empty();
    }));
    read.push_back(Cold(fd, [&] { return ReadAll(fd, size); }));
    whole.push_back(Cold(fd, [&] {
      const auto found = engine::checkKeptParts(*file, undigested, {});
      return found && found->changed.empty();
    }));
  }
  const Spread c = SpreadOf(check), r = SpreadOf(read), w = SpreadOf(whole);
  const double mib = static_cast<double>(size >> 20);
  std::printf("%lld MiB in %lld parts of %lld MiB, all kept; page cache %s; %d rounds\n",
              static_cast<long long>(size >> 20), static_cast<long long>(kept.parts.size()),
              static_cast<long long>(part_size >> 20),
              cold ? "dropped for the file (cold)" : "kept (warm)", rounds);
  std::printf("                          min      median\n");
  std::printf("kept parts check:     %6.3f s  %6.3f s  (%.0f MiB/s at the median)\n", c.min,
              c.median, mib / c.median);
  std::printf("sequential read:      %6.3f s  %6.3f s  (%.0f MiB/s)\n", r.min, r.median,
              mib / r.median);
  std::printf("whole-file SHA-256:   %6.3f s  %6.3f s  (parts kept without a digest)\n", w.min,
              w.median);
  std::printf("check against read: %.2fx at the median, %.2fx at the minimum (goal: at most 1x)\n",
              c.median / r.median, c.min / r.min);
  return 0;
}
