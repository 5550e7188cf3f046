#include "support/look_alike.h"

#include <filesystem>
#include <fstream>

namespace testsupport {
namespace {

// The fingerprint's sampling: 16 blocks of 64 KiB, spread evenly from the
// start to the block that ends at the last byte.
constexpr int64_t kBlock = 64 << 10;
constexpr int64_t kBlocks = 16;

}  // namespace

void WriteLookAlike(const std::string& path, int64_t size, const std::string& mark) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  const int64_t second_block = (size - kBlock) / (kBlocks - 1);
  const int64_t gap = kBlock + (second_block - kBlock) / 2;  // between the first two blocks
  bytes.replace(static_cast<size_t>(gap), mark.size(), mark);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void RewriteKeepingTime(const std::string& path, int64_t offset, int64_t length, char fill) {
  const auto when = std::filesystem::last_write_time(path);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f << std::string(static_cast<size_t>(length), fill);
  }
  std::filesystem::last_write_time(path, when);
}

}  // namespace testsupport
