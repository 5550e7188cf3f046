#include "engine/open_data_dir.h"

#include <filesystem>

namespace engine {

util::Result<std::shared_ptr<OpenDataDir>> OpenDataDir::Open(const std::string& dir) {
  const std::filesystem::path base(dir);
  // First the lock, so a second engine never so much as opens the database.
  auto lock = util::FileLock::TryAcquire((base / kLockName).string());
  if (lock && !*lock) return util::Fail(kInUseMessage + dir);
  // A directory the lock file cannot be made in (missing, read-only) is
  // reported as the store reports it, which names the usual causes.
  auto store = store::Store::Open((base / kDatabaseName).string());
  if (!store) return util::Fail(store.error());
  if (!lock) return util::Fail(lock.error());
  auto id = util::FileIdOf(dir);
  if (!id) return util::Fail(id.error());
  return std::make_shared<OpenDataDir>(PrivateTag{}, dir, *id, std::move(**lock),
                                       std::move(*store));
}

}  // namespace engine
