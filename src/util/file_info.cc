/*
 * Fills FileInfo from one system call per lookup, statx on Linux and stat elsewhere, chosen at
 * compile time. FileIdOf goes through StatFile and keeps just the device and inode, so both report
 * the same errors.
 */
#include "util/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace util {

#if defined(__linux__)
Result<FileInfo> StatFile(const std::string& path) {
  // statx: the one call that also tells a file's birth here.
  struct statx sx {};
  // Flags of 0 follow symbolic links. The mask is a request: a file system without birth times
  // leaves STATX_BTIME out of stx_mask, which is tested below.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return Fail(Error::FromErrno("stat " + path, errno));
  }
  // Widened before multiplying so the product is 64-bit: 2 s and 5 ns give 2000000005.
  const auto nanos = [](const struct statx_timestamp& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  // Values are positional and must keep FileInfo's field order.
  return FileInfo{static_cast<int64_t>(sx.stx_size),
                  nanos(sx.stx_mtime),
                  S_ISDIR(sx.stx_mode),
                  S_ISREG(sx.stx_mode),
                  static_cast<int64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                  static_cast<int64_t>(sx.stx_ino),
                  (sx.stx_mask & STATX_BTIME) != 0 ? nanos(sx.stx_btime) : 0};
}
#else
Result<FileInfo> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  // birth_ns is not given here and keeps its default 0, meaning unknown.
  return FileInfo{st.st_size,
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<int64_t>(st.st_dev),
                  static_cast<int64_t>(st.st_ino)};
}
#endif

Result<FileId> FileIdOf(const std::string& path) {
  const auto info = StatFile(path);
  if (!info) return Fail(info.error());
  return FileId{static_cast<uint64_t>(info->device), static_cast<uint64_t>(info->inode)};
}

}  // namespace util
