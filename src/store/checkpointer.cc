#include "store/checkpointer.h"

#include <utility>

namespace store {

util::Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(const std::string& path) {
  auto db = Connection::Open(path);
  if (!db) return std::unexpected(db.error());
  // A commit of the store's own connection may hold the write lock a moment.
  if (auto set = db->Exec("PRAGMA busy_timeout = 5000"); !set) return std::unexpected(set.error());
  // A connection opens the log only once it has read the file: before, a
  // checkpoint on it would do nothing.
  if (auto read = db->Exec("SELECT 1 FROM sqlite_master LIMIT 1"); !read) {
    return std::unexpected(read.error());
  }
  return std::make_unique<Checkpointer>(Key(), std::move(*db));
}

Checkpointer::Checkpointer(Key, Connection db)
    : db_(std::move(db)), thread_([this](std::stop_token stop) { run(stop); }) {}

Checkpointer::~Checkpointer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  (void)db_.Close();
}

bool Checkpointer::Committed(int wal_pages) {
  if (wal_pages < kPages) return false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    wake = !std::exchange(due_, true);
  }
  if (wake) wake_.notify_one();
  return wal_pages >= kMostPages;
}

void Checkpointer::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [this] { return due_; })) return;
      due_ = false;
    }
    // Passive: what readers and the writer still use stays in the log for
    // the next one; nobody waits for it. A failure (the disk full, say)
    // leaves the log to grow until a later one succeeds.
    (void)db_.Checkpoint();
  }
}

}  // namespace store
