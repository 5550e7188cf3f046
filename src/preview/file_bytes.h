// Whole-file and prefix reads for the decoders, which work on bytes in memory.
#ifndef SYNC_ENGINE_PREVIEW_FILE_BYTES_H_
#define SYNC_ENGINE_PREVIEW_FILE_BYTES_H_

#include <cstddef>
#include <string>

#include "util/error.h"

namespace preview {

// Enough of a file's start for a decoder to tell whether the file can be
// one of its formats, before the file is read whole.
inline constexpr size_t kFormatSniffBytes = size_t{64} << 10;

// The file's whole contents. Errors read "open <path>: <reason>" or
// "read <path>: <reason>".
util::Result<std::string> ReadWholeFile(const std::string& path);

// Up to `limit` bytes from the start of the file; `*complete` tells whether
// that is the whole file.
util::Result<std::string> ReadFilePrefix(const std::string& path, size_t limit, bool* complete);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_FILE_BYTES_H_
