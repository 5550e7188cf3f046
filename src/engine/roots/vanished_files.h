// Which of a root's recorded files a whole-root scan may record as removed:
// only files certainly gone from the volume that holds them, and never so
// many at once that a volume swapped, half-mounted or misreported is likelier
// than the user's deletions.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_VANISHED_FILES_H_
#define SYNC_ENGINE_ENGINE_ROOTS_VANISHED_FILES_H_

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/roots/found_paths.h"
#include "scanner/root_identity.h"
#include "scanner/skipped_folder.h"
#include "store/store.h"
#include "util/error.h"

namespace engine {

// Gone files above this many, and above half of the root's recorded files,
// are not believed: the scan removes none of them.
inline constexpr size_t kMassRemovalFloor = 100;

struct VanishedFiles {
  std::vector<std::string> gone;  // to be reconciled, and so recorded as removed
  // Kept: the volume they were recorded on is not at their place now (one
  // unmounted from the root or from a folder below it, or another in its place).
  size_t away = 0;
  // Kept: they lie under a folder the walk could not go into, so it could
  // not see whether they are there.
  size_t unseen = 0;
  // More gone than the bound allows: none of them is in `gone`.
  bool held = false;
};

// Whether a file recorded on `recorded_device` (0: not known) and volume
// `recorded_volume` ("": not known) and missing now lies on a volume that is
// away rather than deleted: the volume at its place now (`now`,
// scanner::VolumeAt) is another, or none can be found.
bool RecordedVolumeAway(int64_t recorded_device, const std::string& recorded_volume,
                        const util::Result<scanner::VolumeHere>& now);

// Sorts a root's recorded files page by page (as ListPresentFilesAfter
// gives them), so that the rows of a large root are never all held at once;
// SortVanished below over all of them.
class VanishedSort {
 public:
  // The arguments as for SortVanished; all must outlive this object.
  VanishedSort(const std::string& root, const FoundPaths& found,
               std::span<const scanner::SkippedFolder> skipped, scanner::VolumeIds& volumes);
  // Sorts one page of rows; false once `stopping` said so (what is sorted so
  // far stays).
  bool add(std::span<const store::Store::PresentFile> rows, const std::function<bool()>& stopping);
  // What the pages added sort into.
  VanishedFiles finish() &&;

 private:
  const std::string& root_;
  const FoundPaths& found_;
  scanner::VolumeIds& volumes_;
  std::unordered_set<std::string_view> unread_;
  // The volume at each folder looked at: vanished files come in folders.
  std::unordered_map<std::string, util::Result<scanner::VolumeHere>> volumes_at_;
  size_t rows_ = 0;
  VanishedFiles out_;
};

// Sorts the root's recorded files (`rows`, as ListPresentFiles gives them)
// that the walk did not list (`found`, cleaned paths). A file that can still
// be looked up, or not looked up just now, is kept; so is one under a folder
// the walk skipped (`skipped`), whatever a lookup says, and every file when
// the walk found none at all. Stops early (what is sorted so far) once
// `stopping` says so.
VanishedFiles SortVanished(const std::string& root,
                           const std::vector<store::Store::PresentFile>& rows,
                           const std::vector<std::string>& found,
                           std::span<const scanner::SkippedFolder> skipped,
                           scanner::VolumeIds& volumes, const std::function<bool()>& stopping);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_VANISHED_FILES_H_
