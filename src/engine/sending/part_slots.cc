#include "engine/sending/part_slots.h"

namespace engine {

namespace {
uint64_t Open(std::mutex& mu, uint64_t& opened) {
  std::lock_guard lock(mu);
  return opened++;
}
}  // namespace

PartSlots::Lane::Lane(PartSlots& slots) : slots_(slots), order_(Open(slots.mu_, slots.opened_)) {}

bool PartSlots::Lane::Acquire(const std::stop_token& stop) {
  std::unique_lock lock(slots_.mu_);
  const auto mine = slots_.waiting_.insert(order_);
  const bool got = slots_.changed_.wait(lock, stop, [&] {
    return slots_.free_ > 0 && *slots_.waiting_.begin() == order_;
  });
  slots_.waiting_.erase(mine);
  if (got) --slots_.free_;
  // The lane next in order may be first now, or a slot still free.
  slots_.changed_.notify_all();
  return got;
}

void PartSlots::Lane::Release() {
  {
    std::lock_guard lock(slots_.mu_);
    ++slots_.free_;
  }
  slots_.changed_.notify_all();
}

}  // namespace engine
