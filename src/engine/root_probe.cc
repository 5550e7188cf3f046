#include "engine/root_probe.h"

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

struct RootProbe::Answer {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool reachable = false;
};

bool RootProbe::Reachable(const std::string& root, std::stop_token stop) {
  if (const auto it = hung_.find(root); it != hung_.end()) {
    bool done = false;
    {
      std::lock_guard lock(it->second->mu);
      done = it->second->done;
    }
    if (!done) return false;  // still hanging since an earlier call
    // Its answer is old by now; ask again. Erased with its lock released:
    // once the helper has let go, this destroys the answer and its mutex.
    hung_.erase(it);
  }

  auto answer = std::make_shared<Answer>();
  try {
    std::thread([answer, root, lookup = lookup_] {
      const bool reachable = lookup(root);
      std::lock_guard lock(answer->mu);
      answer->reachable = reachable;
      answer->done = true;
      answer->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: ask on this one rather than call the root gone.
    return lookup_(root);
  }

  std::unique_lock lock(answer->mu);
  if (answer->cv.wait_for(lock, stop, limit_, [&answer] { return answer->done; })) {
    return answer->reachable;
  }
  lock.unlock();
  hung_.insert_or_assign(root, std::move(answer));
  return false;
}

}  // namespace engine
