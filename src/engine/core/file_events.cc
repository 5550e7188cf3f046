#include "engine/core/file_events.h"

#include <filesystem>

#include "scanner/media.h"

namespace engine {

std::string relPath(std::string_view root, std::string_view path) {
  const std::filesystem::path rel =
      std::filesystem::path(path).lexically_relative(std::filesystem::path(root));
  // Empty when no relative form exists (one side relative, the other absolute).
  if (rel.empty()) return std::string(path);
  return rel.generic_string();
}

protocol::FileData fileData(const std::string& root, const std::string& path, int64_t size) {
  return protocol::FileData{root, path, relPath(root, path), scanner::Ext(path), size};
}

}  // namespace engine
