#include "scanner/tree_walk.h"

#include <fts.h>
#include <limits.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "scanner/path.h"

namespace scanner {
namespace {

// strcmp compares as unsigned char: byte-wise name order.
int byName(const FTSENT** a, const FTSENT** b) {
  return std::strcmp((*a)->fts_name, (*b)->fts_name);
}

struct FtsCloser {
  void operator()(FTS* fts) const { fts_close(fts); }
};

bool Excluded(std::span<const std::string> excluded, std::string_view dir) {
  for (const std::string& e : excluded) {
    if (PathWithin(dir, e)) return true;
  }
  return false;
}

util::Error entryError(const FTSENT* e, const char* op) {
  return util::Error::FromErrno(std::string(op) + " " + e->fts_path, e->fts_errno);
}

}  // namespace

util::Status WalkTree(const std::string& start, const TreeVisitor& visitor) {
  // FTS_PHYSICAL: links are not followed, FTS_COMFOLLOW: except the start.
  // FTS_NOCHDIR: the working directory is shared by every thread. FTS_NOSTAT:
  // the entry type from the directory listing is enough for files.
  std::string start_copy = start;
  char* const argv[] = {start_copy.data(), nullptr};
  std::unique_ptr<FTS, FtsCloser> fts(
      fts_open(argv, FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOCHDIR | FTS_NOSTAT, byName));
  if (!fts) return util::Fail(util::Error::FromErrno("walk " + start, errno));
  std::string prefix;
  for (errno = 0;; errno = 0) {
    FTSENT* e = fts_read(fts.get());
    if (e == nullptr) {
      if (errno != 0) return util::Fail(util::Error::FromErrno("walk " + start, errno));
      return {};
    }
    switch (e->fts_info) {
      case FTS_D:
        if ((e->fts_level > FTS_ROOTLEVEL && e->fts_name[0] == '.') ||
            Excluded(visitor.excluded, std::string_view(e->fts_path, e->fts_pathlen))) {
          fts_set(fts.get(), e, FTS_SKIP);  // never read, so never a failure
          continue;
        }
        // The walk itself reaches any depth, but a folder whose path is too
        // long to name can be neither watched nor looked into by path, so
        // its files would be missed without a word.
        if (e->fts_pathlen >= PATH_MAX) {
          return util::Fail(util::Error::FromErrno("open " + std::string(e->fts_path, e->fts_pathlen),
                                                   ENAMETOOLONG));
        }
        if (visitor.on_dir) {
          if (auto st = visitor.on_dir(std::string(e->fts_path, e->fts_pathlen)); !st) return st;
        }
        continue;
      case FTS_DP:  // a directory again, after its contents
        continue;
      case FTS_DNR:
        return util::Fail(entryError(e, "open"));
      case FTS_NS:
        return util::Fail(entryError(e, "lstat"));
      case FTS_ERR:
      case FTS_DC:
        return util::Fail(entryError(e, "read"));
      default:  // files, links, and anything else that is not a directory
        break;
    }
    if (!visitor.on_file) continue;
    const std::string_view path(e->fts_path, e->fts_pathlen);
    const std::string_view name(e->fts_name, e->fts_namelen);
    prefix.assign(path.substr(0, path.size() - name.size()));
    visitor.on_file(prefix, name);
  }
}

}  // namespace scanner
