/*
 * Keeps one empty file per running child program and kills recorded programs that this object is
 * not running itself. Started creates the file in the folder chosen by setDataDir and notes its
 * path in open_; Ended takes the path back out and deletes the file. endLeftBehind parses the file
 * names again, skips pids found in open_ and deletes the other records, whether or not a process
 * was killed for them.
 */
#include "engine/core/child_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "util/process_identity.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

struct Record {
  int pid = 0;
  uint64_t start = 0;
};

// "<pid>-<start>" with both whole decimal numbers, or nullopt.
std::optional<Record> parseName(std::string_view name) {
  Record r;
  const char* end = name.data() + name.size();
  auto [dash, ec] = std::from_chars(name.data(), end, r.pid);
  // Zero and negative ids name process groups to kill(2), so they are refused. "12-345" passes;
  // "12-" and "12-345x" give nullopt.
  if (ec != std::errc() || dash == end || *dash != '-' || r.pid <= 0) return std::nullopt;
  auto [last, ec2] = std::from_chars(dash + 1, end, r.start);
  if (ec2 != std::errc() || last != end) return std::nullopt;
  return r;
}

}  // namespace

void ChildRecords::setDataDir(const std::string& data_dir) {
  const std::string dir = (fs::path(data_dir) / kChildrenDir).string();
  std::error_code ec;
  // Makes the last level alone, so data_dir must exist; a folder already there is no error.
  fs::create_directory(dir, ec);
  if (ec) {
    log_.Warn("child records: cannot make the folder", {{"dir", dir}, {"err", ec.message()}});
  }
  std::lock_guard lock(mu_);
  // After a failure the empty path makes Started record nothing, rather than go on in the former
  // folder.
  dir_ = ec ? std::string() : dir;
}

void ChildRecords::Started(int pid) {
  const auto start = util::ProcessStartTime(pid);
  // Held from before the file is made until open_ has it, so endLeftBehind cannot find the record
  // of a child started here and miss its pid.
  std::lock_guard lock(mu_);
  if (dir_.empty() || !start) return;
  const std::string record = dir_ + "/" + std::to_string(pid) + "-" + std::to_string(*start);
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_.Warn("child records: cannot record a child",
              {{"path", record}, {"err", util::Error::FromErrno("open", errno)}});
    return;
  }
  ::close(fd);
  open_[pid] = record;
}

void ChildRecords::Ended(int pid) {
  std::string record;
  {
    std::lock_guard lock(mu_);
    const auto it = open_.find(pid);
    if (it == open_.end()) return;
    record = std::move(it->second);
    open_.erase(it);
  }
  std::error_code ignored;  // a record swept away meanwhile is no error
  fs::remove(record, ignored);
}

size_t ChildRecords::endLeftBehind(const std::string& data_dir) {
  const fs::path dir = fs::path(data_dir) / kChildrenDir;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;  // none recorded yet
  size_t ended = 0;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    const auto record = parseName(name);
    if (!record) continue;  // not ours to touch
    {
      std::lock_guard lock(mu_);
      if (open_.contains(record->pid)) continue;  // running for this engine
    }
    if (util::KillIfStartedAt(record->pid, record->start)) {
      ++ended;
      log_.Warn("ended a program a stopped engine left running",
                {{"pid", record->pid}, {"dataDir", data_dir}});
    }
    std::error_code rm_ec;
    fs::remove(entry.path(), rm_ec);
  }
  return ended;
}

}  // namespace engine
