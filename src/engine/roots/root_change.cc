#include "engine/roots/root_change.h"

namespace engine {

RootChange JudgeRoot(RootSeen& seen, const scanner::RootLook& look,
                     const std::optional<scanner::RootIdentity>& recorded, bool available,
                     bool held) {
  RootChange change;
  if (look.kind == scanner::RootLook::kGone || look.kind == scanner::RootLook::kVolumeAway) {
    seen = {};
    change.unavailable = available;
    return change;
  }
  // The folder last seen there; after a watch or an absence, the one watched.
  // (Another card in the same reader is the same folder on another volume.)
  const util::FileId before = seen.known ? seen.folder : recorded ? recorded->folder : look.folder;
  const std::string& volume_before = seen.known ? seen.volume
                                     : recorded ? recorded->volume
                                                : look.volume;
  const bool moved_on =
      look.folder != before || !scanner::MayBeSameVolume(look.volume, volume_before);
  std::vector<std::string> mounts_before =
      seen.known ? std::move(seen.mounts_changed) : std::vector<std::string>{};
  seen = {true, look.folder, look.volume, look.mounts_changed};
  if (moved_on && available) {
    // The folder the host knew went: said even though another is there already.
    change.unavailable = true;
    available = false;
  }
  if (held && !moved_on) return change;
  if (!available) {
    change.available = change.rescan = true;
    return change;
  }
  // A volume below the root went or came back: its files are found again (or
  // kept, as their volume is away) by a rescan; the root itself stayed.
  if (look.mounts_changed != mounts_before) change.rescan = true;
  return change;
}

}  // namespace engine
