/*
 * Implements positioned reads over memory, an open file and a part of another source, with two
 * helpers on top. Each ReadAt first compares the offset with the size and then cuts the count to
 * what remains, so the subtraction cannot wrap and a read past the end gives zero bytes. ReadRange
 * turns such a read into a string, and FindInSource searches a source through ReadRange.
 */
#include "preview/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace preview {
namespace {

// What FindInSource reads at a time.
constexpr size_t kFindChunk = size_t{1} << 20;

}  // namespace

util::Result<size_t> MemorySource::ReadAt(uint64_t offset, void* dest, size_t n) const {
  // Nothing to copy also covers a reader asking for no bytes into no buffer.
  if (offset >= data_.size() || n == 0) return size_t{0};
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - offset));
  std::memcpy(dest, data_.data() + offset, take);
  return take;
}

util::Result<FileSource> FileSource::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec. UniqueFd owns it from here on,
  // so the early returns below close it.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return util::Fail(util::Error::FromErrno("open " + path, errno));
  // The open descriptor is examined, not the path again, so the type and size belong to the very
  // file that will be read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::Fail(util::Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return util::Fail("open " + path + ": not a regular file");
  return FileSource(std::move(fd), static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)), path);
}

util::Result<size_t> FileSource::ReadAt(uint64_t offset, void* dest, size_t n) const {
  if (offset >= size_) return size_t{0};
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  size_t have = 0;
  while (have < n) {
    // pread takes its own offset and leaves the descriptor's position alone, so threads can share
    // one FileSource. It may return less than asked, hence the loop.
    const ssize_t got = ::pread(fd_.get(), static_cast<char*>(dest) + have, n - have,
                                static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromErrno("read " + path_, errno));
    }
    if (got == 0) break;  // shrank while we read: what is there is all of it
    have += static_cast<size_t>(got);
  }
  return have;
}

// Clamping the offset first keeps the subtraction from wrapping. On a base of 300000 bytes, offset
// 299000 with the default length gives size 1000, and offset 500000 gives size 0.
SliceSource::SliceSource(const ByteSource& base, uint64_t offset, uint64_t length)
    : base_(base),
      offset_(std::min(offset, base.size())),
      size_(std::min(length, base.size() - std::min(offset, base.size()))) {}

util::Result<size_t> SliceSource::ReadAt(uint64_t offset, void* dest, size_t n) const {
  if (offset >= size_) return size_t{0};
  return base_.ReadAt(offset_ + offset, dest,
                      static_cast<size_t>(std::min<uint64_t>(n, size_ - offset)));
}

util::Result<std::string> ReadRange(const ByteSource& source, uint64_t offset, size_t n) {
  const uint64_t available = offset < source.size() ? source.size() - offset : 0;
  // Sized by what the source can still give, so a large `n` on a small source allocates little.
  std::string out(static_cast<size_t>(std::min<uint64_t>(n, available)), '\0');
  auto got = source.ReadAt(offset, out.data(), out.size());
  if (!got) return util::Fail(got.error());
  // A file that shrank gives fewer bytes than its size promised; the unused zeros are cut off.
  out.resize(*got);
  return out;
}

std::optional<uint64_t> FindInSource(const ByteSource& source, std::string_view needle,
                                     uint64_t from) {
  // Consecutive chunks overlap by one byte less than the needle, so a match
  // across their border is seen whole in the later one.
  const size_t overlap = needle.size() - 1;
  for (uint64_t at = from; at < source.size();) {
    auto chunk = ReadRange(source, at, kFindChunk);
    if (!chunk) return std::nullopt;
    const size_t found = chunk->find(needle);
    if (found != std::string::npos) return at + found;
    // A chunk no longer than the overlap would not move `at` forward, so the search stops here
    // instead of looping.
    if (chunk->size() <= overlap || at + chunk->size() >= source.size()) return std::nullopt;
    // For a needle of 4 bytes the overlap is 3, so the chunk after the one at 0 starts at 1048573.
    at += chunk->size() - overlap;
  }
  return std::nullopt;
}

}  // namespace preview
