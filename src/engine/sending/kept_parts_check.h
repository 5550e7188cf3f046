// Whether the parts a kept transfer left at the service still hold the
// file's bytes. A file can be rewritten with its size and modification
// time put back (`touch -r`, `cp -p`, `rsync -t`); a transfer that went on
// regardless would assemble an object from two versions of the file.
#ifndef SYNC_ENGINE_ENGINE_SENDING_KEPT_PARTS_CHECK_H_
#define SYNC_ENGINE_ENGINE_SENDING_KEPT_PARTS_CHECK_H_

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/sending/multipart.h"
#include "store/transfers.h"
#include "util/error.h"

namespace engine {

// What reading the kept parts again found.
struct KeptPartsCheck {
  // Kept parts whose bytes the file no longer holds, ascending: they must
  // be sent again.
  std::vector<int> changed;
  // The whole file's hash (core/fingerprint.h: the whole), when the check read
  // the whole file to get it.
  std::optional<std::string> whole;
};

// Reads every kept part of `kept` from `file` and compares the digest of
// its bytes with the one kept when it was sent; a part the file now ends
// inside counts as changed. Only the kept parts are read, by a few threads
// at once, so the check costs about one sequential read of them. Parts
// kept without a digest (by an older version) cannot be checked one by one:
// then the whole file is hashed and compared with the kept whole-file hash,
// and every kept part counts as changed when it differs. Fails when the
// file cannot be read, and with kCancelled when `stop` is requested.
util::Result<KeptPartsCheck> checkKeptParts(const TransferFile& file,
                                            const store::KeptTransfer& kept,
                                            const std::stop_token& stop);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_KEPT_PARTS_CHECK_H_
