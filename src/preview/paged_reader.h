// Small reads at scattered offsets of a ByteSource (directory entries, tag
// values, marker segments), served from one cached page so that walking a
// structure costs a few reads of the file, not one per field.
#ifndef SYNC_ENGINE_PREVIEW_PAGED_READER_H_
#define SYNC_ENGINE_PREVIEW_PAGED_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "preview/byte_source.h"

namespace preview {

class PagedReader {
 public:
  // `source` must outlive the reader. Not safe to share between threads.
  explicit PagedReader(const ByteSource& source) : source_(source) {}
  PagedReader(const PagedReader&) = delete;
  PagedReader& operator=(const PagedReader&) = delete;

  uint64_t size() const { return source_.size(); }
  // The byte at `at`, which the caller keeps below size(). A read that
  // fails gives 0 and leaves ok() false for good.
  uint8_t byte(uint64_t at);
  // The `n` bytes from `at`, which the caller keeps inside the source;
  // zeros where a read fails.
  std::string bytes(uint64_t at, size_t n);
  // Whether every read so far succeeded.
  bool ok() const { return ok_; }

 private:
  bool load(uint64_t at);

  const ByteSource& source_;
  std::string page_;
  uint64_t page_at_ = 0;
  bool ok_ = true;
};

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_PAGED_READER_H_
