// The file and files commands: what the engine holds of one file, and which
// of a root's files still owe the service something, with their reasons,
// read from the store's record of what each file is owed.
#ifndef SYNC_ENGINE_ENGINE_FILE_QUERY_COMMAND_H_
#define SYNC_ENGINE_ENGINE_FILE_QUERY_COMMAND_H_

#include <cstdint>

#include "engine/core/context.h"
#include "protocol/envelope.h"
#include "util/error.h"

namespace engine {

// The files of one page of `files` when the host names no limit, and the
// most it may ask for.
inline constexpr int64_t kFilesPageDefault = 100;
inline constexpr int64_t kFilesPageMax = 1000;
// The fewest rows of the root one page looks at (four times the page's
// files when that is more): a few milliseconds of the store, at any size.
inline constexpr int64_t kFilesPageRowsLooked = 2000;

// Answers with a "file" event, or fails for a path the engine never recorded.
util::Status fileCommand(Context& ctx, const protocol::Command& cmd);
// Answers with a "files" event: a page of the root's files that still owe
// something (in the state asked for), by path.
util::Status filesCommand(Context& ctx, const protocol::Command& cmd);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_FILE_QUERY_COMMAND_H_
