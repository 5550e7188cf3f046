/*
 * Writes events to the host from two sides: the owner thread writes directly, the others append to
 * a queue that the writer thread empties. Both go through WriteQueued under write_mu_, which keeps
 * lines in order. write_mu_ is taken before queue_mu_, never while holding it.
 */
#include "engine/core/events.h"

#include <cerrno>
#include <utility>


namespace engine {

Events::Events(ipc::Writer* writer, util::Logger* log)
    : writer_(writer), log_(log), thread_([this](std::stop_token stop) { run(stop); }) {}

namespace {

size_t bytesOf(const protocol::Event& e) { return e.type.size() + e.id.size() + e.data.size(); }

}  // namespace

void Events::Close() {
  {
    std::lock_guard lock(queue_mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Wakes senders waiting for room; they find closed_ set and write their line themselves.
  room_cv_.notify_all();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard write(write_mu_);
  WriteQueued(nullptr);
}

void Events::Send(Line line) {
  if (std::this_thread::get_id() != owner_) {
    std::unique_lock lock(queue_mu_);
    // Checked before the line is added, so the queue can pass the bound: at 7.5 MiB a 1 MiB line
    // still goes in, and the next sender waits.
    room_cv_.wait(lock, [this] { return closed_ || queued_bytes_ < kMaxQueuedBytes; });
    if (!closed_) {
      queued_bytes_ += bytesOf(line.event);
      queued_.push_back(std::move(line));
      lock.unlock();
      queued_cv_.notify_one();
      return;
    }
  }
  std::lock_guard write(write_mu_);
  WriteQueued(&line);
}

void Events::WriteQueued(const Line* line) {
  std::vector<Line> batch;
  {
    std::lock_guard lock(queue_mu_);
    // Swapping empties the queue in one step, so senders can append while the batch is written.
    batch.swap(queued_);
  }
  // A line counts against the bound until it is out: the lines being
  // written are held here as much as those still queued.
  for (const auto& queued : batch) {
    Write(queued);
    {
      std::lock_guard lock(queue_mu_);
      queued_bytes_ -= bytesOf(queued.event);
    }
    room_cv_.notify_all();
  }
  if (line) Write(*line);
}

void Events::Write(const Line& line) {
  const util::Status written = writer_->Write(line.event);
  if (written && line.written) line.written();
  Report(line.event.type, written);
}

void Events::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(queue_mu_);
      queued_cv_.wait(lock, stop, [this] { return !queued_.empty(); });
      // A stop request alone does not end the loop: lines still queued are written first.
      if (queued_.empty()) return;  // stopping, and nothing left
    }
    std::lock_guard write(write_mu_);
    WriteQueued(nullptr);
  }
}

void Events::Report(std::string_view type, const util::Status& status) {
  if (status) return;
  if (status.error().sys_errno() != EPIPE) {
    log_->Error("failed to emit event", {{"type", type}, {"err", status.error()}});
    return;
  }
  // Every later line would fail the same way: say it once.
  if (host_gone_.exchange(true)) return;
  log_->Warn("host closed its end of the output; stopping", {{"type", type}});
  if (on_host_gone_) on_host_gone_();
}

}  // namespace engine
