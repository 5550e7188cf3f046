/*
 * Builds a file under a temporary name beside its destination and renames it into place, so the
 * destination's content changes in one step. Create opens the temporary, Write appends to it, and
 * Commit syncs, closes and renames. An object destroyed without a successful Commit removes its
 * temporary. done_ means nothing is left to clean up, and Write and Commit then refuse to run.
 */
#include "preview/preview_atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "util/digest.h"
#include "util/directories.h"

namespace preview {
namespace {

// Never empty: a bare name gives "." and "/f" gives "/".
std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kSuffixDigits = 8;

// Eight hex digits from a per-thread generator: enough that two writers of
// the same destination practically never meet, and O_EXCL catches it if they do.
std::string randomSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(gen()));
  return buf;
}

}  // namespace

util::Result<AtomicFile> AtomicFile::Create(const std::string& destination) {
  const std::string dir = dirName(destination);
  if (auto ok = util::MakeDirectories(dir); !ok) return util::Fail(ok.error());
  // Staying in the destination's directory keeps the rename within one directory. For the root,
  // dir is dropped so that "/f" gives "/f.tmp-", not "//f.tmp-".
  const std::string prefix =
      (dir == "/" ? "" : dir) + "/" + baseName(destination) + std::string(kTempMarker);
  // A clash with another writer's name is retried with a fresh suffix.
  for (int attempt = 0;; ++attempt) {
    std::string temp = prefix + randomSuffix();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return AtomicFile(fd, std::move(temp), destination);
    const int err = errno;
    if (err != EEXIST || attempt >= 100) {
      return util::Fail(util::Error::FromErrno("open " + temp, err));
    }
  }
}

bool AtomicFile::IsTemporaryName(std::string_view name) {
  // "a.tmp-0a1b2c3d" passes; ".tmp-0a1b2c3d", 13 characters with no base name, does not.
  if (name.size() <= kTempMarker.size() + kSuffixDigits) return false;  // a base name first
  const std::string_view suffix = name.substr(name.size() - kSuffixDigits);
  return util::IsLowerHex(suffix) && name.substr(0, name.size() - kSuffixDigits).ends_with(kTempMarker);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(other.fd_),
      temp_(std::move(other.temp_)),
      destination_(std::move(other.destination_)),
      done_(other.done_) {
  // The source counts as done, so its destructor cannot close or unlink what this object now owns.
  other.fd_ = -1;
  other.done_ = true;
}

AtomicFile::~AtomicFile() {
  if (!done_) discard();
}

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  done_ = true;
}

util::Status AtomicFile::Write(std::string_view bytes) {
  if (done_) return util::Fail("write " + temp_ + ": file already closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromErrno("write " + temp_, errno));
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

util::Status AtomicFile::Commit() {
  if (done_) return util::Fail("commit " + temp_ + ": file already closed");
  // Syncing before the rename keeps a crash from leaving the destination's name on data that never
  // reached the disk.
  if (::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return util::Fail(util::Error::FromErrno("sync " + temp_, err));
  }
  const int fd = fd_;
  // Cleared before close, so that discard after a failed close does not close the same number
  // again, which another thread may have been given by then.
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    discard();
    return util::Fail(util::Error::FromErrno("close " + temp_, err));
  }
  if (::rename(temp_.c_str(), destination_.c_str()) != 0) {
    const int err = errno;
    discard();
    return util::Fail(util::Error::FromErrno("rename " + temp_ + " " + destination_, err));
  }
  done_ = true;
  return {};
}

}  // namespace preview
