// Whether a watched root can be reached, looked up so that a volume that
// hangs (a dead network mount) cannot hang the thread that asks.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_ROOT_PROBE_H_
#define SYNC_ENGINE_ENGINE_ROOTS_ROOT_PROBE_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "scanner/root_identity.h"

namespace engine {

// True when `root`, links followed, is a directory. Missing, unmounted,
// permission denied and "a file now" are all false. Blocks as long as the
// file system does.
bool RootReachable(const std::string& root);

// How the root compares with its recorded identity (scanner::LookAtRoot);
// without one, only whether it is reachable. Blocks as the file system does.
scanner::RootLook LookRoot(const std::string& root,
                           const std::optional<scanner::RootIdentity>& recorded);

// Looks roots up on helper threads and waits a bounded time for each answer.
// A lookup that does not answer within the limit counts as unreachable and is
// left running; until it returns, later calls for that root answer
// unreachable at once instead of starting another, so a hung volume holds one
// thread, not one per round. A helper shares nothing with this object but its
// own answer slot, so neither the owner's destruction nor shutdown waits for it.
class RootProbe {
 public:
  using LookFn = std::function<scanner::RootLook(
      const std::string& root, const std::optional<scanner::RootIdentity>& recorded)>;
  // A lookup that only answers whether the root is reachable.
  using Lookup = std::function<bool(const std::string& root)>;

  explicit RootProbe(std::chrono::nanoseconds limit, LookFn look = LookRoot)
      : limit_(limit), look_(std::move(look)) {}
  RootProbe(std::chrono::nanoseconds limit, Lookup reachable);

  // How the root looks against `recorded`; gone when the lookup does not
  // answer in time, and at once when `stop` fires. One caller at a time.
  scanner::RootLook Look(const std::string& root,
                         const std::optional<scanner::RootIdentity>& recorded,
                         std::stop_token stop);
  // Whether the root is reachable at all.
  bool Reachable(const std::string& root, std::stop_token stop) {
    return Look(root, std::nullopt, std::move(stop)).kind != scanner::RootLook::kGone;
  }

 private:
  struct Answer;

  const std::chrono::nanoseconds limit_;
  const LookFn look_;
  std::map<std::string, std::shared_ptr<Answer>> hung_;  // lookups past their limit
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_ROOT_PROBE_H_
