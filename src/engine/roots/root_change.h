// What a change in how a watched root looks means: whether the host is told
// the root went away or came back, and whether it is rescanned. The health
// monitor asks at every round. (Whether a rescan may record files removed is
// the scan's own check: only in the folder the root was watched with.)
#ifndef SYNC_ENGINE_ENGINE_ROOTS_ROOT_CHANGE_H_
#define SYNC_ENGINE_ENGINE_ROOTS_ROOT_CHANGE_H_

#include <optional>
#include <string>
#include <vector>

#include "scanner/root_identity.h"

namespace engine {

// What the monitor saw of one root at its last round.
struct RootSeen {
  bool known = false;  // false: nothing seen since the root was watched or went away
  util::FileId folder;
  std::string volume;  // the identity of the folder's volume, "" when it told none
  std::vector<std::string> mounts_changed;
};

struct RootChange {
  bool unavailable = false;  // the root went away, or its folder is another now
  bool available = false;    // it is back, or another folder is there: a rescan follows
  bool rescan = false;       // walk the root again, its watches restored first
};

// Judges `look` (how the root looks now against `recorded`, the identity its
// watch recorded) given what was seen last (`seen`, updated here), whether
// the root counts as available now, and whether its last scan was held for
// too many files gone (then only a change of folder is acted on).
RootChange JudgeRoot(RootSeen& seen, const scanner::RootLook& look,
                     const std::optional<scanner::RootIdentity>& recorded, bool available,
                     bool held);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_ROOT_CHANGE_H_
