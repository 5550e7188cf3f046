// A folder below a root that a walk could not go into, and why: the one
// kind of damage that costs a root only the files under that folder.
#ifndef SYNC_ENGINE_SCANNER_SKIPPED_FOLDER_H_
#define SYNC_ENGINE_SCANNER_SKIPPED_FOLDER_H_

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace scanner {

enum class SkipReason {
  kPermissionDenied,  // the walk's user may not read or enter it
  kVanished,          // gone (or no folder any more) between its listing and the walk's visit
  kLoop,              // it is a folder above it again (mounted inside itself)
  kNameTooLong,       // its path is too long for the system to name
  kUnreadable,        // any other failure to read it (an I/O error, say)
};

// The reason as the host is told it: "permission_denied", "vanished",
// "loop", "name_too_long", "unreadable".
std::string_view SkipReasonName(SkipReason reason);

// The reason for a folder whose lookup, opening or watch failed with errno
// `err`, when that failure is the folder's own; nullopt for a failure that
// would meet any folder (out of memory, a closed notifier), which is no
// reason to skip this one.
std::optional<SkipReason> FolderSkipReason(int err);

struct SkippedFolder {
  std::string path;  // cleaned
  SkipReason reason;
  util::Error error;  // what the system said, naming the folder
};

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_SKIPPED_FOLDER_H_
