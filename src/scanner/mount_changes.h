// Whether volumes were mounted or unmounted: what tells a volume unmounted
// and mounted again between two looks where the system gives the new
// mounting the number the old one had.
#ifndef SYNC_ENGINE_SCANNER_MOUNT_CHANGES_H_
#define SYNC_ENGINE_SCANNER_MOUNT_CHANGES_H_

#include "util/unique_fd.h"

namespace scanner {

// Whether the system numbers each mounting once for good (Linux 6.8 and
// later), so that a volume mounted again is told by its number alone
// (MountPoint::mount_id). Asked of the system once.
bool NumbersMountingsOnce();

// The mount table of this process's mount namespace, watched for changes.
// Not thread-safe: one owner thread.
class MountChanges {
 public:
  // Starts looking now. Where the table cannot be watched, Changed is
  // always false.
  MountChanges();

  // Whether a volume was mounted or unmounted anywhere since the previous
  // call (the first: since construction). Never blocks.
  bool Changed();

 private:
  util::UniqueFd table_;
};

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_MOUNT_CHANGES_H_
