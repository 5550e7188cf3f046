#include "preview/paged_reader.h"

#include <algorithm>

namespace preview {
namespace {

// Larger than a directory of a few hundred entries, small enough that a
// walk hopping about a large file reads little it does not use.
constexpr size_t kPage = size_t{16} << 10;

}  // namespace

bool PagedReader::load(uint64_t at) {
  if (at >= page_at_ && at - page_at_ < page_.size()) return true;
  page_at_ = at - at % kPage;
  auto page = ReadRange(source_, page_at_, kPage);
  if (!page) {
    ok_ = false;
    page_.clear();
    return false;
  }
  page_ = std::move(*page);
  return at - page_at_ < page_.size();
}

uint8_t PagedReader::byte(uint64_t at) {
  if (!load(at)) {
    ok_ = false;
    return 0;
  }
  return static_cast<uint8_t>(page_[at - page_at_]);
}

std::string PagedReader::bytes(uint64_t at, size_t n) {
  auto direct = ReadRange(source_, at, n);
  if (!direct || direct->size() != n) {
    ok_ = false;
    return std::string(n, '\0');
  }
  return std::move(*direct);
}

}  // namespace preview
