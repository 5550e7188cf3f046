// Lexical path helpers: roots and file paths are compared as cleaned text.
#ifndef SYNC_ENGINE_SCANNER_PATH_H_
#define SYNC_ENGINE_SCANNER_PATH_H_

#include <string>
#include <string_view>

namespace scanner {

// The shortest lexically equivalent form of `path`: repeated "/" collapsed,
// "." elements dropped, "dir/.." pairs removed (".." above "/" is dropped),
// no trailing "/" except for "/" itself. The empty path becomes ".".
// Symbolic links are not consulted.
std::string CleanPath(std::string_view path);

// True when `path` is `root` or lies below it by whole elements: "/a/b" owns
// "/a/b/c.jpg" but not "/a/bc.jpg". Both must be cleaned.
bool PathWithin(std::string_view path, std::string_view root);

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_PATH_H_
