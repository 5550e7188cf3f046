#include "preview/file_bytes.h"

#include <algorithm>

#include "preview/byte_source.h"

namespace preview {
namespace {

// Reads until `limit` bytes, the size the file had when opened, or end of
// file, whichever comes first (see FileSource for which files are read).
util::Result<std::string> readUpTo(const std::string& path, size_t limit, bool* complete) {
  auto file = FileSource::Open(path);
  if (!file) return util::Fail(file.error());
  auto data = ReadRange(*file, 0, limit);
  if (!data) return util::Fail(data.error());
  if (complete) *complete = file->size() <= limit;
  return data;
}

}  // namespace

util::Result<std::string> ReadWholeFile(const std::string& path) {
  return readUpTo(path, static_cast<size_t>(-1) / 2, nullptr);
}

util::Result<std::string> ReadFilePrefix(const std::string& path, size_t limit, bool* complete) {
  return readUpTo(path, limit, complete);
}

}  // namespace preview
