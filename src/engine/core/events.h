// The engine's one way to tell the host something. Emitting never fails
// towards the caller: a line that cannot be written is logged and dropped.
//
// The thread that made it (the command loop) writes at once, after what is
// queued, so its answers are out before it goes on. Every other thread only
// queues its events, in the order sent, and a writer thread at the engine's
// own priority writes them: a host that stops reading for a while (the pipe
// full) then holds no worker up, and a thread of background work
// (util::ThreadIsBackground), which may be kept from the processors for long
// stretches, never holds the output that the answers go through. Only a host
// far behind, kMaxQueuedBytes of lines, makes the workers wait, so the
// engine's memory stays bounded.
#ifndef SYNC_ENGINE_ENGINE_CORE_EVENTS_H_
#define SYNC_ENGINE_ENGINE_CORE_EVENTS_H_

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/writer.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "util/logger.h"

namespace engine {

// The lines a host may leave unread before the engine's workers wait for it:
// some seconds of a first walk's events, and what the engine keeps resident
// for a slow host stays small beside its own memory.
inline constexpr size_t kMaxQueuedBytes = 8 << 20;

class Events {
 public:
  // Both must outlive this object. Starts the writer thread, at the
  // priority of the calling thread.
  Events(ipc::Writer* writer, util::Logger* log);
  ~Events() { Close(); }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  template <class Record>
  void Emit(std::string_view type, std::string_view id, const Record& data) {
    Send(protocol::Event{std::string(type), std::string(id), protocol::Encode(data)});
  }
  void Emit(std::string_view type, std::string_view id = {}) {
    Send(protocol::Event{std::string(type), std::string(id), {}});
  }

  // Runs on the writing thread once an event's line has been written (not
  // when the write failed); must not block, as answers may wait behind it.
  using Written = std::function<void()>;
  // An event already encoded, with what to do once it is written: how an
  // event owed to the host is known to have reached it.
  void Emit(protocol::Event event, Written written) {
    Send(Line{std::move(event), std::move(written)});
  }

  // Called once, on the thread that wrote, when the host's end of the output
  // is found closed: nobody is left to tell, so the engine should stop. Set
  // before the first event.
  void OnHostGone(std::function<void()> fn) { on_host_gone_ = std::move(fn); }

  // Writes what is queued and stops the writer thread; events sent later are
  // written at once on the sending thread. Later calls do nothing.
  void Close();

 private:
  struct Line {
    protocol::Event event;
    Written written;  // may be empty
  };

  void Send(protocol::Event event) { Send(Line{std::move(event), {}}); }
  void Send(Line line);
  // Writes the queued lines, then `line` when given. Called with write_mu_ held.
  void WriteQueued(const Line* line);
  void Write(const Line& line);
  void Report(std::string_view type, const util::Status& status);
  void run(std::stop_token stop);

  ipc::Writer* writer_;
  util::Logger* log_;
  std::function<void()> on_host_gone_;
  std::atomic<bool> host_gone_{false};
  const std::thread::id owner_ = std::this_thread::get_id();

  // Held only by threads at the engine's own priority, while they write.
  std::mutex write_mu_;
  // Guards queued_, queued_bytes_ and closed_; held by senders only to append.
  std::mutex queue_mu_;
  std::condition_variable_any queued_cv_;
  std::condition_variable room_cv_;  // queued_bytes_ went down, or closed_
  std::vector<Line> queued_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::jthread thread_;  // last: starts after the fields it reads
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_EVENTS_H_
