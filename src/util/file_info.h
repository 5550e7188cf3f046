// What the engine asks of a file's metadata, with symbolic links followed.
#ifndef SYNC_ENGINE_UTIL_FILE_INFO_H_
#define SYNC_ENGINE_UTIL_FILE_INFO_H_

#include <cstdint>
#include <string>

#include "util/error.h"

namespace util {

struct FileInfo {
  int64_t size = 0;
  int64_t mod_time_ns = 0;  // Unix nanoseconds
  bool is_dir = false;
  bool operator==(const FileInfo&) const = default;
};

// Looks the path up, following links. A path that does not exist gives an
// error with code kNotFound; the text reads "stat <path>: <reason>".
Result<FileInfo> StatFile(const std::string& path);

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_FILE_INFO_H_
