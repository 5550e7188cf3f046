// What a file's row still owes the service at the file's own photo, as SQL
// conditions over one row of `files`. The progress counters (tally.h) and the
// lists the re-drives send from (store.h) are built on the same conditions,
// so a file counted as waiting is one that a re-drive sends, and one sent is
// counted no longer.
#ifndef SYNC_ENGINE_STORE_OWED_H_
#define SYNC_ENGINE_STORE_OWED_H_

#include <string>
#include <string_view>

namespace store::owed {

// `row` names the row: "NEW" or "OLD" in a trigger, "" for the table's own
// columns. The status words are fixed vocabulary, never outside input.

// The photo holds the current version, whose original was asked for and is
// not there yet.
std::string Original(std::string_view row);
// The photo holds the current version of a video without its playable copy.
std::string Playback(std::string_view row);

}  // namespace store::owed

#endif  // SYNC_ENGINE_STORE_OWED_H_
