// The in-memory form of one row of the `files` table.
#ifndef SYNC_ENGINE_STORE_FILE_H_
#define SYNC_ENGINE_STORE_FILE_H_

#include <cstdint>
#include <string>

namespace store {

// A plain value: copy it freely; nothing in it refers back to the database.
// Empty text and 0 mean "not set yet". Times are Unix nanoseconds.
struct File {
  std::string path;  // absolute, cleaned; the identity of the row
  std::string root;  // the watched root the file was found under
  std::string rel_path;
  int64_t size = 0;
  int64_t mod_time_ns = 0;
  std::string status;  // see status.h
  std::string preview_path;
  std::string thumb_path;
  int64_t width = 0;
  int64_t height = 0;
  std::string album_id;
  std::string folder_id;
  std::string photo_id;  // given by the remote service; empty until uploaded
  std::string content_hash;  // the sampled fingerprint: finds move candidates
  std::string original_status;  // see status.h
  std::string playback_path;
  int64_t duration_ms = 0;
  std::string playback_status;  // see status.h
  std::string captured_at;      // RFC 3339, whole seconds
  int64_t created_at = 0;
  int64_t updated_at = 0;
  // The reference the service knows this file's uploads by. Given once when
  // the row is made and kept through edits, moves and restarts, so a retried
  // upload finds the photo made before, while a new file at an old name gets a
  // photo of its own. Plain ASCII, so it survives any name encoding.
  std::string upload_ref;
  // SHA-256 of the whole file (see the engine's hashContent), what the
  // service is told as the content hash; empty until read (a row of an older
  // version, or a file changed since).
  std::string file_hash;
  // Which file on disk the row was recorded from (0: not yet known): a rename
  // within one file system keeps them, a copy or a replacement does not.
  int64_t device = 0;
  int64_t inode = 0;
  // For a "removed" row, the state it was in when its file went away: a row
  // removed while a new version waited to go up ("discovered", "previewed",
  // ...) has a photo that still shows the version before. Empty for a row
  // removed by an older version, whose photo was taken to hold its version.
  std::string removed_from;
  // Where the file was found, beside its device and inode, which alone do
  // not tell one file from another: the volume's own identity (its UUID or
  // serial; empty when it tells none), so a card put in the place of another
  // in the same reader is another file; and the folder holding it, so a file
  // of a folder put in the place of another is another file too.
  std::string volume;
  int64_t folder_inode = 0;
  // When the file was made (Unix nanoseconds; 0 where the system tells
  // none): a file deleted and another saved under its name may get its inode
  // number again, but not its birth.
  int64_t birth_ns = 0;

  friend bool operator==(const File&, const File&) = default;
};

}  // namespace store

#endif  // SYNC_ENGINE_STORE_FILE_H_
