/*
 * Admits byte reservations in ticket order, with all counters guarded by one mutex. Reserve blocks
 * until its ticket is served and the bytes fit, and the Reservation it returns hands them back
 * through give() once.
 */
#include "engine/previews/memory_budget.h"

#include <algorithm>

namespace engine {

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The old bytes go back first; overwriting budget_ would leave them counted as held.
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

void MemoryBudget::Reservation::release() {
  if (budget_ == nullptr) return;
  budget_->give(bytes_);
  budget_ = nullptr;
}

MemoryBudget::Reservation MemoryBudget::Reserve(int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 0);
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  // With a limit of 100 and 60 held, 50 waits because 110 exceeds 100.
  changed_.wait(lock,
                [&] { return serving_ == ticket && (holders_ == 0 || held_ + bytes <= limit_); });
  ++serving_;
  held_ += bytes;
  ++holders_;
  peak_holders_ = std::max(peak_holders_, holders_);
  // The next in line may fit beside this one.
  changed_.notify_all();
  return Reservation(this, bytes);
}

void MemoryBudget::give(int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    --holders_;
  }
  // Wakes every waiter, since only the one whose ticket is served can go on.
  changed_.notify_all();
}

int64_t MemoryBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

int MemoryBudget::holders() const {
  std::lock_guard lock(mu_);
  return holders_;
}

int MemoryBudget::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(next_ticket_ - serving_);
}

int MemoryBudget::peakHolders() const {
  std::lock_guard lock(mu_);
  return peak_holders_;
}

}  // namespace engine
