/*
 * Works on path text alone, without asking the file system: CleanPath splits on "/" and keeps the
 * surviving elements as a stack, and PathWithin compares prefixes of paths already in that form.
 */
#include "scanner/path.h"

#include <vector>

namespace scanner {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real name can be popped: "a/../../b" pops "a", then keeps the second ".." and gives
      // "../b".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool PathWithin(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  // Equal lengths end here, which keeps the index below in range.
  if (path.size() == root.size()) return true;
  // "/" is the one cleaned root that already ends in a separator.
  return root.ends_with('/') || path[root.size()] == '/';
}

}  // namespace scanner
