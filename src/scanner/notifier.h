// The operating system's file-change notifier, seen through the few operations
// the watcher needs. Each platform supplies one implementation (NewNotifier).
#ifndef SYNC_ENGINE_SCANNER_NOTIFIER_H_
#define SYNC_ENGINE_SCANNER_NOTIFIER_H_

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"

namespace scanner {

// What happened to a path. One notification may carry several kinds.
enum ChangeKind : unsigned {
  kCreate = 1u << 0,  // created in, or moved into, a watched directory
  kWrite = 1u << 1,
  kRemove = 1u << 2,
  kRename = 1u << 3,  // moved away from its place
  kChmod = 1u << 4,   // permissions or other attributes changed
  // The watch of the directory at `path` ended without being asked to: the
  // directory was deleted, the volume holding it was unmounted, or the system
  // dropped the watch. Nothing in it is reported until it is watched again.
  kLost = 1u << 5,
  // The directory at `path`, watched as a root, was itself moved away (renamed,
  // however briefly): its watch follows it, so what it reports meanwhile is
  // under names that are not there.
  kMovedSelf = 1u << 6,
};

struct Notification {
  std::string path;  // the affected entry: watched directory + "/" + name
  unsigned kinds = 0;
  bool is_dir = false;  // the entry is a directory (a subfolder created, moved or removed)

  bool Has(ChangeKind kind) const { return (kinds & kind) != 0; }
};

// Attached to the notifier error that reports lost notifications: the
// system's queue overflowed and changes went unreported.
class QueueOverflow : public util::ErrorDetail {};

// Attached to the error of a watch refused because the system's limit on
// watched directories is reached: the directory can only be polled.
class WatchLimit : public util::ErrorDetail {};

// One item of the notifier's output: a notification or a notifier error.
using NotifierItem = std::variant<Notification, util::Error>;

// All operations are safe to call from any thread, except that Next has one
// reader at a time.
class Notifier {
 public:
  virtual ~Notifier() = default;

  // Watches one directory, not recursively: entries created in it and changes
  // to the entries it holds. `dir` must be a cleaned path; links are not followed.
  virtual util::Status Add(const std::string& dir) = 0;
  // As Add, but `dir` is followed when it is a symbolic link: a root may be
  // given as one, while links below a root are never followed.
  virtual util::Status AddRoot(const std::string& dir) = 0;
  // Stops watching `path`.
  virtual util::Status Remove(const std::string& path) = 0;
  // The watched directories.
  virtual std::vector<std::string> WatchList() const = 0;
  // Blocks until the next notification or error; nullopt once closed.
  virtual std::optional<NotifierItem> Next() = 0;
  // Ends the output: a Next in progress returns nullopt. Releases the system
  // resources and gives the error met while doing so. Later calls do nothing.
  virtual util::Status Close() = 0;
};

// The platform's notifier.
util::Result<std::unique_ptr<Notifier>> NewNotifier();

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_NOTIFIER_H_
