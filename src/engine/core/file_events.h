// Small builders shared by everything that reports a file to the host.
#ifndef SYNC_ENGINE_ENGINE_CORE_FILE_EVENTS_H_
#define SYNC_ENGINE_ENGINE_CORE_FILE_EVENTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/records.h"

namespace engine {

// `path` relative to `root` with "/" separators and no leading "./" ("." for
// the root itself, "../x" beside it); `path` itself when no relative form
// exists. Both must be cleaned.
std::string relPath(std::string_view root, std::string_view path);

// The FileData of a file: root, path, relative path, extension and size.
protocol::FileData fileData(const std::string& root, const std::string& path, int64_t size);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_FILE_EVENTS_H_
