#include "util/directories.h"

#include <sys/stat.h>

#include <cerrno>

namespace util {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty() || IsDirectory(dir)) return {};
  // Walk down from the first component so that parents come first; each
  // mkdir that finds the entry already present checks it is a directory.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) != 0) {
      const int err = errno;
      if (err != EEXIST) return Fail(Error::FromErrno("mkdir " + part, err));
      if (!IsDirectory(part)) return Fail(Error::FromErrno("mkdir " + part, ENOTDIR));
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

}  // namespace util
