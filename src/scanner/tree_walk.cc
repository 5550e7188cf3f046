#include "scanner/tree_walk.h"

#include <fts.h>
#include <limits.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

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

std::string pathOf(const FTSENT* e) { return std::string(e->fts_path, e->fts_pathlen); }

util::Error entryError(const FTSENT* e, const char* op, int err) {
  return util::Error::FromErrno(std::string(op) + " " + pathOf(e), err);
}

// Why the walk cannot go into the directory entry `e`, or nullopt when it can.
std::optional<SkippedFolder> unenterable(const FTSENT* e) {
  const auto failed = [e](const char* op) {
    return SkippedFolder{pathOf(e),
                         FolderSkipReason(e->fts_errno).value_or(SkipReason::kUnreadable),
                         entryError(e, op, e->fts_errno)};
  };
  switch (e->fts_info) {
    case FTS_D:
      // The walk itself reaches any depth, but a folder whose path is too
      // long to name can be neither watched nor looked into by path, so its
      // files would be missed without a word.
      if (e->fts_pathlen >= PATH_MAX) {
        return SkippedFolder{pathOf(e), SkipReason::kNameTooLong,
                             entryError(e, "open", ENAMETOOLONG)};
      }
      return std::nullopt;
    case FTS_DNR:
      return failed("open");
    case FTS_NS:
      return failed("lstat");
    case FTS_ERR:
      return failed("read");
    case FTS_DC:
      return SkippedFolder{
          pathOf(e), SkipReason::kLoop,
          util::Error("enter " + pathOf(e) + ": the same folder as " +
                      std::string(e->fts_cycle->fts_path, e->fts_cycle->fts_pathlen))};
    default:
      return std::nullopt;
  }
}

bool isDirectoryEntry(const FTSENT* e) {
  switch (e->fts_info) {
    case FTS_D:
    case FTS_DNR:
    case FTS_NS:
    case FTS_ERR:
    case FTS_DC:
      return true;
    default:
      return false;
  }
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
  const auto skip = [&](FTSENT* e, const SkippedFolder& folder) {
    fts_set(fts.get(), e, FTS_SKIP);
    if (visitor.on_skip) visitor.on_skip(folder);
  };
  std::string prefix;
  for (errno = 0;; errno = 0) {
    FTSENT* e = fts_read(fts.get());
    if (e == nullptr) {
      if (errno != 0) return util::Fail(util::Error::FromErrno("walk " + start, errno));
      return {};
    }
    if (e->fts_info == FTS_DP) continue;  // a directory again, after its contents
    const bool below = e->fts_level > FTS_ROOTLEVEL;
    if (isDirectoryEntry(e)) {
      // Never read, so never a failure. An entry that could not be looked
      // up may be a directory; one of these names would be skipped anyway.
      if ((below && e->fts_name[0] == '.') || Excluded(visitor.excluded, pathOf(e))) {
        fts_set(fts.get(), e, FTS_SKIP);
        continue;
      }
      if (const auto folder = unenterable(e)) {
        if (!below) return util::Fail(folder->error);
        skip(e, *folder);
        continue;
      }
      if (e->fts_info == FTS_D) {
        // Without a stat of each entry, fts counts a folder's subfolders
        // from the link count it read when it reached the folder, and once
        // it has found that many it takes every further entry for a file
        // without a look. A folder made since (between that look and the
        // listing, as when a watch is added meanwhile) would make it pass
        // over a folder as a file, the new one or an old one. A count that
        // never runs out leaves it to each entry's type in the listing.
        e->fts_nlink = static_cast<nlink_t>(std::numeric_limits<int>::max());
      }
      if (visitor.on_dir) {
        if (auto st = visitor.on_dir(pathOf(e)); !st) {
          const auto reason = below ? FolderSkipReason(st.error().sys_errno()) : std::nullopt;
          if (!reason) return st;
          skip(e, SkippedFolder{pathOf(e), *reason, st.error()});
        }
      }
      continue;
    }
    if (!visitor.on_file) continue;
    const std::string_view path(e->fts_path, e->fts_pathlen);
    const std::string_view name(e->fts_name, e->fts_namelen);
    prefix.assign(path.substr(0, path.size() - name.size()));
    visitor.on_file(prefix, name);
  }
}

}  // namespace scanner
