// Writes an output file (a preview, a thumbnail) so that readers only ever
// see the old complete file or the new complete file, never part of one.
#ifndef SYNC_ENGINE_PREVIEW_PREVIEW_ATOMIC_FILE_H_
#define SYNC_ENGINE_PREVIEW_PREVIEW_ATOMIC_FILE_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace preview {

// A temporary file beside its destination, renamed over it on Commit. The
// temporary file is removed on every path that does not commit, so nothing
// is left behind. Move-only; one thread at a time.
class AtomicFile {
 public:
  // Creates the destination's directory (util::MakeDirectories), then a new file
  // named <base name>.tmp-<random> in it, exclusively, with permission 0600.
  static util::Result<AtomicFile> Create(const std::string& destination);

  // True for a bare file name of the form Create gives its temporary files:
  // one a killed process may have left behind.
  static bool IsTemporaryName(std::string_view name);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends all of `bytes`.
  util::Status Write(std::string_view bytes);

  // Flushes the file to stable storage, closes it and renames it over the
  // destination. On error the temporary file is removed and the destination
  // keeps what it had. Call at most once.
  util::Status Commit();

  const std::string& temp_path() const { return temp_; }

 private:
  AtomicFile(int fd, std::string temp, std::string destination)
      : fd_(fd), temp_(std::move(temp)), destination_(std::move(destination)) {}
  void discard();

  int fd_ = -1;
  std::string temp_;
  std::string destination_;
  bool done_ = false;
};

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_PREVIEW_ATOMIC_FILE_H_
