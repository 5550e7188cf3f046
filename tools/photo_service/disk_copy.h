// Copies of what the service received, kept under a directory so a person
// can look at the uploaded previews and originals.
#ifndef SYNC_ENGINE_TOOLS_PHOTO_SERVICE_DISK_COPY_H_
#define SYNC_ENGINE_TOOLS_PHOTO_SERVICE_DISK_COPY_H_

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace photoservice {

// A file or directory name for an identifier that arrived from a client:
// bytes outside [A-Za-z0-9._-] become %XX and a leading "." is escaped, so no
// name can climb out of its directory or hide.
std::string SafeName(std::string_view id);

class DiskCopy {
 public:
  // `dir` empty disables copying.
  explicit DiskCopy(std::string dir) : dir_(std::move(dir)) {}

  bool enabled() const { return !dir_.empty(); }

  // Writes the concatenation of `pieces` to <dir>/<album>/<folder>/<photo>/<name>,
  // replacing an older copy. Every identifier goes through SafeName.
  util::Status Write(std::string_view album, std::string_view folder, std::string_view photo,
                     std::string_view name, const std::vector<std::string_view>& pieces) const;

 private:
  std::string dir_;
};

}  // namespace photoservice

#endif  // SYNC_ENGINE_TOOLS_PHOTO_SERVICE_DISK_COPY_H_
