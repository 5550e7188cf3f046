#include "engine/sending/delivery_turns.h"

#include <utility>

namespace engine {

DeliveryTurns::Turn::Turn(DeliveryTurns& turns, std::string path, uint64_t taken)
    : turns_(turns), path_(std::move(path)) {
  std::unique_lock lock(turns_.mu_);
  // Never a wait without end: the delivery that leads passes on at the
  // latest when it ends, every delivery ends (shutdown cancels its
  // transfer), and every job taken asks for its turn at once.
  turns_.changed_.wait(lock, [&] {
    if (turns_.led_ || taken != turns_.next_) return false;
    return path_.empty() ? turns_.running_.empty()
                         : !turns_.running_.contains(path_) && !turns_.running_.contains("");
  });
  turns_.led_ = true;
  ++turns_.next_;
  turns_.running_.insert(path_);
}

DeliveryTurns::Turn::~Turn() {
  {
    std::lock_guard lock(turns_.mu_);
    if (leads_) turns_.led_ = false;
    turns_.running_.erase(turns_.running_.find(path_));
  }
  turns_.changed_.notify_all();
}

void DeliveryTurns::Turn::PassOn() {
  {
    std::lock_guard lock(turns_.mu_);
    if (!leads_) return;
    leads_ = false;
    turns_.led_ = false;
  }
  turns_.changed_.notify_all();
}

}  // namespace engine
