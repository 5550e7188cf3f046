// Test helper: a second, independent connection to a store's file, for
// looking at the table directly and for changing it behind the store's back.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_STORE_DIRECT_DB_H_
#define SYNC_ENGINE_TESTS_SUPPORT_STORE_DIRECT_DB_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/connection.h"
#include "store/tally.h"

namespace store {

class DirectDb {
 public:
  // Opens `path`; a failure ends the test program (it is a broken fixture).
  explicit DirectDb(const std::string& path);

  // Runs statements that take no values; returns the driver's text on error.
  util::Status Exec(const std::string& sql);
  // First column of every result row, as text.
  std::vector<std::string> Texts(const std::string& sql);
  std::string Text(const std::string& sql);

  // The progress counters and pending-playback count computed by plain
  // aggregate queries over `files`: the definition the store must match.
  RootCounts AggregateCounts(const std::string& root);
  int64_t AggregatePendingPlayback(const std::string& root);
  PendingCounts AggregatePending(const std::string& root);

 private:
  Connection db_;
  Statement counts_;
  Statement pending_;
  Statement waiting_;
};

// The first column of `sql`'s first row in the database file `file`, read
// beside a running engine; nullopt while it cannot be read (not made yet,
// its tables not there yet).
std::optional<int64_t> QueryInt(const std::string& file, const std::string& sql);

}  // namespace store

#endif  // SYNC_ENGINE_TESTS_SUPPORT_STORE_DIRECT_DB_H_
