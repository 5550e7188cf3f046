#include "api/reachability.h"

namespace api {

void Reachability::SetObserver(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void Reachability::Answered() {
  // The common case, every answer while all is well, takes no lock.
  if (reachable()) return;
  Change(true, {});
}

void Reachability::Unanswered(const std::string& reason) {
  if (!reachable()) return;
  Change(false, reason);
}

void Reachability::Change(bool reachable, const std::string& reason) {
  std::lock_guard lock(mu_);
  // Another thread may have made the same change meanwhile: told once.
  if (reachable_.load(std::memory_order_relaxed) == reachable) return;
  reachable_.store(reachable, std::memory_order_release);
  if (observer_) observer_(reachable, reason);
}

}  // namespace api
