// Where a decoder's bytes come from: a file read piece by piece as they are
// needed, or bytes already in memory (tests, fuzzing, embedded items). A
// decode then holds what it reads of a file, not the whole file.
#ifndef SYNC_ENGINE_PREVIEW_BYTE_SOURCE_H_
#define SYNC_ENGINE_PREVIEW_BYTE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace preview {

// Random-access reads of a fixed number of bytes. Implementations are safe
// to read from several threads at once.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The bytes in all (a file's size when it was opened).
  virtual uint64_t size() const = 0;
  // Copies up to `n` bytes from `offset` into `dest` and tells how many:
  // fewer than `n` only where the data end (none at or past the end).
  virtual util::Result<size_t> ReadAt(uint64_t offset, void* dest, size_t n) const = 0;
};

// Bytes the caller keeps alive for as long as the source is used.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  util::Result<size_t> ReadAt(uint64_t offset, void* dest, size_t n) const override;

 private:
  std::string_view data_;
};

// A regular file, open for as long as the source lives.
class FileSource final : public ByteSource {
 public:
  // Opens `path` without blocking (a pipe named like a photo cannot hang
  // the caller) and refuses anything but a regular file (a device would feed
  // reads for ever). Errors read "open <path>: <reason>" or
  // "stat <path>: <reason>".
  static util::Result<FileSource> Open(const std::string& path);

  uint64_t size() const override { return size_; }
  // A file that shrank since it was opened ends early. Errors read
  // "read <path>: <reason>".
  util::Result<size_t> ReadAt(uint64_t offset, void* dest, size_t n) const override;

 private:
  FileSource(util::UniqueFd fd, uint64_t size, std::string path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}

  util::UniqueFd fd_;
  uint64_t size_;
  std::string path_;
};

// The bytes of `base` from `offset` on, at most `length` of them (cut where
// `base` ends). `base` must outlive the slice.
class SliceSource final : public ByteSource {
 public:
  SliceSource(const ByteSource& base, uint64_t offset, uint64_t length = UINT64_MAX);
  uint64_t size() const override { return size_; }
  util::Result<size_t> ReadAt(uint64_t offset, void* dest, size_t n) const override;

 private:
  const ByteSource& base_;
  uint64_t offset_;
  uint64_t size_;
};

// Up to `n` bytes from `offset`: fewer only where the source ends.
util::Result<std::string> ReadRange(const ByteSource& source, uint64_t offset, size_t n);

// Where `needle` (not empty, at most a few bytes) first occurs at or after
// `from`, searched chunk by chunk; none when it does not, or a read fails.
std::optional<uint64_t> FindInSource(const ByteSource& source, std::string_view needle,
                                     uint64_t from = 0);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_BYTE_SOURCE_H_
