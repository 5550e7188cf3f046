// A data directory this engine has taken into use: the lock that keeps every
// other engine out of it and the store opened in it. One object is shared by
// the configure that opened it and by every worker holding its store, so the
// directory stays this engine's until the last of them lets go.
#ifndef SYNC_ENGINE_ENGINE_DATA_DIR_OPEN_DATA_DIR_H_
#define SYNC_ENGINE_ENGINE_DATA_DIR_OPEN_DATA_DIR_H_

#include <memory>
#include <string>

#include "store/store.h"
#include "util/error.h"
#include "util/file_info.h"
#include "util/file_lock.h"

namespace engine {

inline constexpr char kDatabaseName[] = "sync-engine.db";
inline constexpr char kLockName[] = "sync-engine.lock";
inline constexpr char kInUseMessage[] = "data directory in use by another engine: ";

class OpenDataDir {
  struct PrivateTag {
    explicit PrivateTag() = default;
  };

 public:
  // Creates `dir` (absolute and cleaned) with permission 0700 when it is
  // missing, with any missing parent, locks it against other engines, then
  // opens its store. Fails with "data directory in use by another engine:
  // <dir>", or with "data directory <dir>: " and the cause ("mkdir <parent>:
  // Not a directory"; the store's own text for a read-only directory,
  // "unable to open database file").
  static util::Result<std::shared_ptr<OpenDataDir>> Open(const std::string& dir);
  // Whether `error` is Open's answer for a directory some holder has locked.
  static bool InUse(const util::Error& error) {
    return error.message().starts_with(kInUseMessage);
  }

  // The store, sharing ownership of the whole: the lock lasts as long as it.
  static std::shared_ptr<store::Store> StoreOf(const std::shared_ptr<OpenDataDir>& open) {
    return {open, open->store_.get()};
  }

  const std::string& dir() const { return dir_; }
  const util::FileId& id() const { return id_; }

  // Use Open.
  OpenDataDir(PrivateTag, std::string dir, util::FileId id, util::FileLock lock,
              std::unique_ptr<store::Store> store)
      : dir_(std::move(dir)), id_(id), lock_(std::move(lock)), store_(std::move(store)) {}

 private:
  std::string dir_;  // as the configure that opened it spelled it
  util::FileId id_;
  util::FileLock lock_;                  // let go after the store below has closed
  std::unique_ptr<store::Store> store_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_DATA_DIR_OPEN_DATA_DIR_H_
