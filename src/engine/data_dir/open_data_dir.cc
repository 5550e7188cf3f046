#include "engine/data_dir/open_data_dir.h"

#include <filesystem>

#include "util/directories.h"

namespace engine {
namespace {

// Open's failures other than a lock held elsewhere name the directory.
util::Error inDir(const std::string& dir, const util::Error& cause) {
  return cause.WithMessage("data directory " + dir + ": " + cause.message());
}

}  // namespace

util::Result<std::shared_ptr<OpenDataDir>> OpenDataDir::Open(const std::string& dir) {
  const std::filesystem::path base(dir);
  // Owner only: the database holds what the service answered, and the
  // previews are the user's photos.
  if (auto made = util::MakeDirectories(dir, 0700); !made) {
    return util::Fail(inDir(dir, made.error()));
  }
  // First the lock, so a second engine never so much as opens the database.
  auto lock = util::FileLock::TryAcquire((base / kLockName).string());
  if (lock && !*lock) return util::Fail(kInUseMessage + dir);
  // A directory the lock file cannot be made in (read-only) is reported as
  // the store reports it, which names the usual causes.
  auto store = store::Store::Open((base / kDatabaseName).string());
  if (!store) return util::Fail(inDir(dir, store.error()));
  if (!lock) return util::Fail(lock.error());
  auto id = util::FileIdOf(dir);
  if (!id) return util::Fail(id.error());
  return std::make_shared<OpenDataDir>(PrivateTag{}, dir, *id, std::move(**lock),
                                       std::move(*store));
}

}  // namespace engine
