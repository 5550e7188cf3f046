// Copies the write-ahead log of the state database back into its file on a
// thread and a connection of its own. A checkpoint waits on the disk (it
// syncs the file, a second or more on a busy disk); made by the connection
// that commits, as SQLite does by itself, it would hold every other user of
// the store that long, the host's commands among them.
#ifndef SYNC_ENGINE_STORE_CHECKPOINTER_H_
#define SYNC_ENGINE_STORE_CHECKPOINTER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "store/connection.h"
#include "util/error.h"

namespace store {

class Checkpointer {
 public:
  // The log's size, in pages, past which a commit asks for a checkpoint
  // (SQLite's own default).
  static constexpr int kPages = 1000;
  // Past this, writes come faster than the thread checkpoints (every
  // checkpoint leaves what was written meanwhile): the committing
  // connection checkpoints itself, as SQLite would, so the log stays bounded.
  static constexpr int kMostPages = 4000;

  // Opens a connection of its own to the database at `path` (in WAL mode
  // already) and starts the thread.
  static util::Result<std::unique_ptr<Checkpointer>> Start(const std::string& path);
  // Only Start has a Key; it makes the object through make_unique.
  class Key {
    friend class Checkpointer;
    Key() = default;
  };
  Checkpointer(Key, Connection db);
  // Stops the thread once a checkpoint in progress is done.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // To be called after each commit with the log's size: past kPages, the
  // thread makes a checkpoint. Returns at once; true when the log is past
  // kMostPages, for the caller to checkpoint it now.
  bool Committed(int wal_pages);

 private:
  void run(std::stop_token stop);

  Connection db_;  // used by the thread alone
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool due_ = false;     // guarded by mu_
  std::jthread thread_;  // last: starts after the fields it reads
};

}  // namespace store

#endif  // SYNC_ENGINE_STORE_CHECKPOINTER_H_
