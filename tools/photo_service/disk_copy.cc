/*
 * Encodes client identifiers into path components and stores one received object under the
 * configured directory. DiskCopy::Write makes the directories, writes the pieces in order to a
 * ".tmp" file and renames it to the final name only after close succeeds, so the final name holds
 * a whole copy, old or new. Each failed step returns at once with an error.
 */
#include "photo_service/disk_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace photoservice {

std::string SafeName(std::string_view id) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    // The dot is plain except in first place, so ".." becomes "%2E." and ".jpg" becomes "%2Ejpg".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  // An empty id still needs a component of its own; a bare "%" cannot clash with an escaped byte,
  // which carries two hex digits.
  return out.empty() ? "%" : out;
}

util::Status DiskCopy::Write(std::string_view album, std::string_view folder,
                             std::string_view photo, std::string_view name,
                             const std::vector<std::string_view>& pieces) const {
  if (!enabled()) return {};
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(dir_) / SafeName(album) / SafeName(folder) / SafeName(photo);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::Fail("store dir: " + ec.message());
  const fs::path final_path = dir / SafeName(name);
  const fs::path tmp_path = dir / (SafeName(name) + ".tmp");
  const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return util::Fail(util::Error::FromErrno("store dir: open", errno));
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // close() may overwrite errno, so the write error is saved first.
        const int err = errno;
        ::close(fd);
        return util::Fail(util::Error::FromErrno("store dir: write", err));
      }
      // write() may accept fewer bytes than asked; the loop goes on with the rest.
      piece.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (::close(fd) != 0) return util::Fail(util::Error::FromErrno("store dir: close", errno));
  fs::rename(tmp_path, final_path, ec);
  if (ec) return util::Fail("store dir: " + ec.message());
  return {};
}

}  // namespace photoservice
