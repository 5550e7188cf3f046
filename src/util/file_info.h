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
  // A plain file (after links): the only kind that can be a photo or video.
  // Pipes, devices and sockets named like photos are not: opening or reading
  // one can block for ever or never end.
  bool is_regular = false;
  // Which file it is: the same pair before and after a rename within one
  // file system, another for a copy or a file replaced by a new one.
  int64_t device = 0;
  int64_t inode = 0;
  // When the file was made, Unix nanoseconds; 0 where the system or its
  // file system tells none.
  int64_t birth_ns = 0;
  bool operator==(const FileInfo&) const = default;
};

// Looks the path up, following links. A path that does not exist gives an
// error with code kNotFound; the text reads "stat <path>: <reason>".
Result<FileInfo> StatFile(const std::string& path);

// Which file a path leads to, whatever it is called: equal for every path
// that reaches the same file or directory, through symbolic links, other
// spellings or hard links.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of what `path` leads to, following links; errors as StatFile's.
Result<FileId> FileIdOf(const std::string& path);

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_FILE_INFO_H_
