/*
 * Reads a path's metadata with stat and derives a file's identity from the same lookup.
 */
#include "util/file_info.h"

#include <sys/stat.h>

#include <cerrno>

namespace util {

Result<FileInfo> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  // Seconds are widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
  return FileInfo{st.st_size,
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<int64_t>(st.st_dev),
                  static_cast<int64_t>(st.st_ino)};
}

Result<FileId> FileIdOf(const std::string& path) {
  const auto info = StatFile(path);
  if (!info) return Fail(info.error());
  // These casts undo StatFile's casts to signed, so large numbers come back unchanged.
  return FileId{static_cast<uint64_t>(info->device), static_cast<uint64_t>(info->inode)};
}

}  // namespace util
