// A row's preview, thumbnail and playable copy are named after the file's
// path, so when the row leaves its path (a move, or another file taking the
// path) they must go with it: left under the old names they would be
// overwritten by the files of the next file at that path.
#ifndef SYNC_ENGINE_ENGINE_DATA_DIR_ROW_FILES_H_
#define SYNC_ENGINE_ENGINE_DATA_DIR_ROW_FILES_H_

#include <string>

#include "store/file.h"
#include "store/set_aside.h"

namespace engine {

// Renames the data-directory file `from` to `new_name` in its folder. Gives
// the new path, or "" when the file could not be renamed (then nothing points
// at it any more). A file found under its new name alone was renamed by a
// move killed before its row was written, and is taken as it is.
std::string FollowRename(const std::string& from, const std::string& new_name);
// Puts back what FollowRename did.
void UndoRename(const std::string& from, const std::string& to);

// The files of `row` moved to names of their own, for the row set aside
// (named after its path and upload reference, which no other row shares).
store::KeptFiles KeepRowFiles(const store::File& row);
// Puts them back under the row's own names.
void UndoKeepRowFiles(const store::File& row, const store::KeptFiles& kept);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_DATA_DIR_ROW_FILES_H_
