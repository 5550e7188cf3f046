/*
 * Plays rounds of the root monitor against JudgeRoot, with no threads, disk or watcher. Each case
 * starts from an available root of which nothing has been seen, and feeds in a series of looks.
 * JudgeRoot carries its memory from round to round in RootSeen, while the loop keeps the
 * availability flag as the monitor would, from the answers it gets. The flags of each answer are
 * turned into text and compared with the wanted string.
 */
#include "engine/roots/root_change.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

using scanner::RootLook;

// The first two words bring their own trailing blank, so an answer without a rescan ends in one:
// the wanted string is "unavailable ", not "unavailable".
std::string Text(const RootChange& c) {
  std::string out;
  if (c.unavailable) out += "unavailable ";
  if (c.available) out += "available ";
  if (c.rescan) out += "rescan";
  return out.empty() ? "-" : out;
}

// Rounds of the monitor over one root, each a look and what follows from it.
TEST(RootChangeTest, RoundsOfOneRoot) {
  const util::FileId watched{1, 10}, other{2, 20}, bare{3, 30};
  scanner::RootIdentity recorded;
  recorded.folder = watched;
  recorded.volume = "uuid:card-1";
  // The defaults describe the watched card with no volume below it changed. For kGone and
  // kVolumeAway JudgeRoot returns before it reads the folder, so {} and `bare` serve equally
  // there; for the other kinds it compares folder and volume and ignores the kind.
  auto look = [](RootLook::Kind kind, util::FileId folder, std::vector<std::string> mounts = {},
                 std::string volume = "uuid:card-1") {
    RootLook l;
    l.kind = kind;
    l.folder = folder;
    l.volume = std::move(volume);
    l.mounts_changed = std::move(mounts);
    return l;
  };
  struct Round {
    RootLook look;
    bool held;
    std::string want;
  };
  const struct {
    std::string name;
    std::vector<Round> rounds;
  } cases[] = {
      {"unchanged", {{look(RootLook::kSame, watched), false, "-"}}},
      {"gone and back",
       {{look(RootLook::kGone, {}), false, "unavailable "},
        {look(RootLook::kGone, {}), false, "-"},
        {look(RootLook::kSame, watched), false, "available rescan"},
        {look(RootLook::kSame, watched), false, "-"}}},
      {"volume unmounted from the root, then mounted again",
       {{look(RootLook::kVolumeAway, bare), false, "unavailable "},
        {look(RootLook::kSame, watched), false, "available rescan"}}},
      {"another folder at once",
       {{look(RootLook::kReplaced, other), false, "unavailable available rescan"},
        {look(RootLook::kReplaced, other), false, "-"}}},
      {"away, another volume, away, the watched one again",
       {{look(RootLook::kVolumeAway, bare), false, "unavailable "},
        {look(RootLook::kReplaced, other), false, "available rescan"},
        {look(RootLook::kVolumeAway, bare), false, "unavailable "},
        {look(RootLook::kSame, watched), false, "available rescan"}}},
      // A reader numbers every card alike: the same folder, another volume.
      {"another card put in between two rounds, then the first again",
       {{look(RootLook::kReplaced, watched, {}, "uuid:card-2"), false,
         "unavailable available rescan"},
        {look(RootLook::kReplaced, watched, {}, "uuid:card-2"), false, "-"},
        {look(RootLook::kSame, watched), false, "unavailable available rescan"}}},
      {"a card below the root taken out, then another put in",
       {{look(RootLook::kSame, watched, {"/r/card (bare folder)"}), false, "rescan"},
        {look(RootLook::kSame, watched, {"/r/card (card 2)"}), false, "rescan"},
        {look(RootLook::kSame, watched, {"/r/card (card 2)"}), false, "-"}}},
      {"a volume below the root goes and comes back",
       {{look(RootLook::kSame, watched, {"/r/nas"}), false, "rescan"},
        {look(RootLook::kSame, watched, {"/r/nas"}), false, "-"},
        {look(RootLook::kSame, watched), false, "rescan"}}},
      {"held for too many files gone: only another folder counts",
       {{look(RootLook::kSame, watched), true, "-"},
        {look(RootLook::kSame, watched, {"/r/nas"}), true, "-"},
        // Already reported unavailable when the scan was held.
        {look(RootLook::kReplaced, other), true, "available rescan"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so round one is compared with `recorded` and later ones with the last
    // look. In "another folder at once", {2, 20} differs from {1, 10} in the first round but
    // equals the folder seen in the second, hence "-".
    RootSeen seen;
    bool available = true;
    for (size_t i = 0; i < c.rounds.size(); ++i) {
      SCOPED_TRACE(i);
      const Round& r = c.rounds[i];
      // A held root is passed as not available. That is why another folder in the held case gives
      // "available rescan" without "unavailable" first.
      const RootChange change = JudgeRoot(seen, r.look, recorded, available && !r.held, r.held);
      EXPECT_EQ(Text(change), r.want);
      // Unavailable is applied first because one answer may carry both flags: a replaced folder
      // must end the round as available, or the next round would announce it again.
      if (change.unavailable) available = false;
      if (change.available) available = true;
    }
  }
}

}  // namespace
}  // namespace engine
