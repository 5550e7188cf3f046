/*
 * Lists supported files by giving WalkTree an on_file callback only, so directories are entered
 * without being reported.
 */
#include "scanner/walk.h"

#include "scanner/media.h"
#include "scanner/path.h"
#include "scanner/tree_walk.h"

namespace scanner {

util::Result<std::vector<std::string>> Walk(std::string_view root,
                                            std::span<const std::string> excluded) {
  std::vector<std::string> files;
  TreeVisitor visitor;
  visitor.excluded = excluded;
  visitor.on_file = [&files](const std::string& prefix, std::string_view name) {
    // The name alone decides: hidden-ness and extension both live in the last element.
    if (!IsSupported(name)) return;
    std::string path;
    path.reserve(prefix.size() + name.size());
    path.append(prefix).append(name);
    files.push_back(std::move(path));
  };
  // Cleaning comes first because exclusion compares text and the listed paths begin with this
  // root. On an error the files gathered so far are dropped.
  if (auto st = WalkTree(CleanPath(root), visitor); !st) return std::unexpected(st.error());
  return files;
}

}  // namespace scanner
