#include "store/owed.h"

#include "store/status.h"

namespace store::owed {
namespace {

std::string col(std::string_view row, std::string_view name) {
  return row.empty() ? std::string(name) : std::string(row) + "." + std::string(name);
}

std::string quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// The photo shows the row's version: only then is anything else sent to
// it; before, it is part of the upload still due.
std::string current(std::string_view row) {
  return col(row, "status") + " = " + quoted(status::kUploaded) + " AND " + col(row, "photo_id") +
         " != ''";
}

}  // namespace

std::string Original(std::string_view row) {
  return "(" + current(row) + " AND " + col(row, "original_status") + " = " +
         quoted(original_status::kPending) + ")";
}

std::string Playback(std::string_view row) {
  return "(" + current(row) + " AND " + col(row, "playback_path") + " != '' AND " +
         col(row, "playback_status") + " != " + quoted(playback_status::kUploaded) + ")";
}

}  // namespace store::owed
