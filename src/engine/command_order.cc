/*
 * Runs a command on the submitting thread while busy_ is false. A hand-off sets busy_, and Submit
 * then queues everything for serve, which clears the flag once the queue is empty.
 */
#include "engine/command_order.h"

#include <utility>

namespace engine {

CommandOrder::CommandOrder(Run run)
    : run_(std::move(run)), thread_([this](std::stop_token stop) { serve(stop); }) {}

void CommandOrder::Submit(protocol::Command command, bool hand_off) {
  {
    std::lock_guard lock(mu_);
    if (busy_ || (hand_off && thread_.joinable())) {
      busy_ = true;
      queued_.push_back(std::move(command));
      // Drain waits on changed_ too, so waking one waiter could miss serve.
      changed_.notify_all();
      return;
    }
  }
  run_(command);
}

void CommandOrder::Drain() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !busy_; });
}

void CommandOrder::Stop() {
  Drain();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void CommandOrder::serve(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, stop, [this] { return !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, and nothing left
    protocol::Command command = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    run_(command);
    lock.lock();
    // busy_ stayed true while run_ ran unlocked, so a Submit meanwhile queued instead of
    // overtaking.
    if (queued_.empty()) {
      busy_ = false;
      changed_.notify_all();
    }
  }
}

}  // namespace engine
