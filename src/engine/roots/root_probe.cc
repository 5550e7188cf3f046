#include "engine/roots/root_probe.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace engine {

bool RootReachable(const std::string& root) {
  struct stat st {};
  return ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

scanner::RootLook LookRoot(const std::string& root,
                           const std::optional<scanner::RootIdentity>& recorded) {
  if (recorded) return scanner::LookAtRoot(root, *recorded, *scanner::SystemVolumeIds());
  scanner::RootLook look;
  if (!RootReachable(root)) look.kind = scanner::RootLook::kGone;
  return look;
}

RootProbe::RootProbe(std::chrono::nanoseconds limit, Lookup reachable)
    : RootProbe(limit, [reachable = std::move(reachable)](
                           const std::string& root,
                           const std::optional<scanner::RootIdentity>& recorded) {
        scanner::RootLook look;
        if (!reachable(root)) look.kind = scanner::RootLook::kGone;
        if (recorded) look.folder = recorded->folder;
        return look;
      }) {}

struct RootProbe::Answer {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  scanner::RootLook look;
};

scanner::RootLook RootProbe::Look(const std::string& root,
                                  const std::optional<scanner::RootIdentity>& recorded,
                                  std::stop_token stop) {
  scanner::RootLook gone;
  gone.kind = scanner::RootLook::kGone;
  if (const auto it = hung_.find(root); it != hung_.end()) {
    bool done = false;
    {
      std::lock_guard lock(it->second->mu);
      done = it->second->done;
    }
    if (!done) return gone;  // still hanging since an earlier call
    // Its answer is old by now; ask again. Erased with its lock released:
    // once the helper has let go, this destroys the answer and its mutex.
    hung_.erase(it);
  }

  auto answer = std::make_shared<Answer>();
  try {
    std::thread([answer, root, recorded, look = look_] {
      scanner::RootLook found = look(root, recorded);
      std::lock_guard lock(answer->mu);
      answer->look = std::move(found);
      answer->done = true;
      answer->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: ask on this one rather than call the root gone.
    return look_(root, recorded);
  }

  std::unique_lock lock(answer->mu);
  if (answer->cv.wait_for(lock, stop, limit_, [&answer] { return answer->done; })) {
    return answer->look;
  }
  lock.unlock();
  hung_.insert_or_assign(root, std::move(answer));
  return gone;
}

}  // namespace engine
