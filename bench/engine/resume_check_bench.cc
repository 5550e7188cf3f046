// What checking a kept transfer costs before it goes on: the file is read
// again, whole, and hashed. Measured against one plain sequential read of the
// same file, both with the file's pages dropped from the page cache first
// (POSIX_FADV_DONTNEED after a sync, which needs no privilege), so the
// figure is what a restart after a crash pays.
//
//   resume_check_bench [FILE] [SIZE_MIB]
//     defaults: /tmp/resume-check.bin, 1024 (the file is made when missing)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/fingerprint.h"
#include "engine/multipart.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drops the file's pages from the page cache; true when the system agreed.
bool DropCached(int fd) {
  ::fdatasync(fd);
  return ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/tmp/resume-check.bin";
  const int64_t size = (argc > 2 ? std::stoll(argv[2]) : 1024) << 20;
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
  const auto recorded = engine::hashContent(path);
  if (!recorded) return 1;

  const bool cold = DropCached(file->fd.get());
  auto start = Clock::now();
  const auto now = engine::hashContentOf(file->fd.get(), file->size, path);
  const double check = Seconds(start);
  if (!now || now->whole != recorded->whole) {
    std::fprintf(stderr, "the file did not hash as recorded\n");
    return 1;
  }

  DropCached(file->fd.get());
  start = Clock::now();
  std::vector<char> buffer(1 << 20);
  for (int64_t offset = 0; offset < size;) {
    const ssize_t got = ::pread(file->fd.get(), buffer.data(), buffer.size(), offset);
    if (got <= 0) return 1;
    offset += got;
  }
  const double read = Seconds(start);
  std::printf("%lld MiB, page cache %s\n", static_cast<long long>(size >> 20),
              cold ? "dropped for the file (cold)" : "kept (warm)");
  std::printf("check before resuming: %.2f s (%.0f MiB/s)\n", check, (size >> 20) / check);
  std::printf("sequential read:       %.2f s (%.0f MiB/s)\n", read, (size >> 20) / read);
  std::printf("check against read: %.2fx (goal: at most 1x)\n", check / read);
  return 0;
}
