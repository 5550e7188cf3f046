// Whole-file and prefix reads for the decoders, which work on bytes in memory.
#ifndef SYNC_ENGINE_PREVIEW_FILE_BYTES_H_
#define SYNC_ENGINE_PREVIEW_FILE_BYTES_H_

#include <cstddef>
#include <string>

#include "util/error.h"

namespace preview {

// The file's whole contents. Errors read "open <path>: <reason>" or
// "read <path>: <reason>".
util::Result<std::string> ReadWholeFile(const std::string& path);

// Up to `limit` bytes from the start of the file; `*complete` tells whether
// that is the whole file.
util::Result<std::string> ReadFilePrefix(const std::string& path, size_t limit, bool* complete);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_FILE_BYTES_H_
