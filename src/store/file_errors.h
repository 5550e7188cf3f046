// The last failure the host was told of for each file, kept with the file so
// that a host asking about it later, even after a restart, learns why it is
// failed or being tried again. A new version of the file starts afresh: a
// trigger forgets the failure whenever a row's size or modification time
// changes, whichever write records it.
#ifndef SYNC_ENGINE_STORE_FILE_ERRORS_H_
#define SYNC_ENGINE_STORE_FILE_ERRORS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.h"
#include "store/statement.h"
#include "util/error.h"

namespace store {

struct FileError {
  std::string path;
  std::string type;    // the event that told of it
  std::string code;    // may be empty
  std::string reason;
  int64_t at_ms = 0;   // Unix milliseconds

  friend bool operator==(const FileError&, const FileError&) = default;
};

// The table and its statements. The owner serialises every call with the
// rest of the connection's use.
class FileErrors {
 public:
  FileErrors() = default;
  FileErrors(FileErrors&&) = default;
  FileErrors& operator=(FileErrors&&) = default;

  // Creates the table and its trigger when missing (an older database gains
  // them here).
  static util::Result<FileErrors> Install(Connection& db);

  util::Status Note(const FileError& e);
  util::Result<std::optional<FileError>> Of(std::string_view path);

 private:
  Statement note_;
  Statement of_;
};

}  // namespace store

#endif  // SYNC_ENGINE_STORE_FILE_ERRORS_H_
