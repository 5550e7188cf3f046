/*
 * Turns the errno of a failed folder access into a skip reason, and a reason into the text the
 * host is told.
 */
#include "scanner/skipped_folder.h"

#include <cerrno>

namespace scanner {

std::string_view SkipReasonName(SkipReason reason) {
  switch (reason) {
    case SkipReason::kPermissionDenied:
      return "permission_denied";
    case SkipReason::kVanished:
      return "vanished";
    case SkipReason::kLoop:
      return "loop";
    case SkipReason::kNameTooLong:
      return "name_too_long";
    // Shares the return after the switch, which also serves a value outside the enumerators.
    case SkipReason::kUnreadable:
      break;
  }
  return "unreadable";
}

std::optional<SkipReason> FolderSkipReason(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return SkipReason::kPermissionDenied;
    case ENOENT:
    case ENOTDIR:
      return SkipReason::kVanished;
    case ELOOP:
      return SkipReason::kLoop;
    case ENAMETOOLONG:
      return SkipReason::kNameTooLong;
    case EIO:
    case ESTALE:
    case ENXIO:
    case ENODEV:
    case EOVERFLOW:
      return SkipReason::kUnreadable;
    default:
      // WalkTree ends the walk when on_dir fails with such an errno, ENOMEM for example.
      return std::nullopt;
  }
}

}  // namespace scanner
