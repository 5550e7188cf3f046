// Keeps the host's commands in the order they came while one of them takes
// long. A command handed off (configure, whose data directory may hold a
// million rows to open and count) runs on a thread of its own, and every
// command after it waits there behind it, in order; meanwhile the command
// loop goes on reading, so what needs nothing of them (ping, hello) is
// answered at once.
#ifndef SYNC_ENGINE_ENGINE_COMMAND_ORDER_H_
#define SYNC_ENGINE_ENGINE_COMMAND_ORDER_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "protocol/envelope.h"

namespace engine {

class CommandOrder {
 public:
  using Run = std::function<void(const protocol::Command&)>;

  // `run` carries one command out; it is called on the command loop or on
  // this object's thread, never on both at once. The thread is started here,
  // at the priority of the calling thread.
  explicit CommandOrder(Run run);
  ~CommandOrder() { Stop(); }
  CommandOrder(const CommandOrder&) = delete;
  CommandOrder& operator=(const CommandOrder&) = delete;

  // Runs `command` on the calling thread when nothing is handed off, or
  // queues it behind what is. `hand_off` sends it to the thread itself.
  void Submit(protocol::Command command, bool hand_off);
  // Waits until every command submitted has run.
  void Drain();
  // Drains, then ends the thread; later commands run on the calling thread.
  void Stop();

 private:
  void serve(std::stop_token stop);

  Run run_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<protocol::Command> queued_;  // guarded by mu_
  bool busy_ = false;  // guarded by mu_: the thread has a command in hand or queued
  std::jthread thread_;  // last: starts after the fields it reads
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_COMMAND_ORDER_H_
