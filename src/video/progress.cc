#include "video/progress.h"

#include <charconv>
#include <limits>

#include "video/text.h"

namespace video {
namespace {

// Progress lines are a few dozen bytes; anything longer is not one, and
// holding it would only cost memory.
constexpr size_t kMaxLine = 4096;

}  // namespace

ProgressScanner::ProgressScanner(int64_t duration_ms, std::function<void(int)> progress)
    : duration_ms_(duration_ms), progress_(std::move(progress)) {}

void ProgressScanner::Feed(std::string_view piece) {
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    if (!skipping_ && partial_.size() + part.size() > kMaxLine) {
      skipping_ = true;
      partial_.clear();
    }
    if (!skipping_) partial_.append(part);
    if (nl == std::string_view::npos) return;
    if (!skipping_) scanLine(partial_);
    partial_.clear();
    skipping_ = false;
    piece.remove_prefix(nl + 1);
  }
}

void ProgressScanner::Finish() {
  if (!skipping_ && !partial_.empty()) scanLine(partial_);
  partial_.clear();
  skipping_ = false;
}

void ProgressScanner::scanLine(std::string_view line) {
  line = trimSpace(line);
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos || line.substr(0, eq) != "out_time_us") return;
  std::string_view value = line.substr(eq + 1);
  if (value.size() > 1 && value[0] == '+' && value[1] != '-') value.remove_prefix(1);
  int64_t us = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
  if (ec != std::errc() || end != value.data() + value.size() || us < 0) return;
  // (us / 1000) * 100 would overflow only for times past 2900 centuries;
  // such a value is past any end.
  const int64_t ms = us / 1000;
  int64_t percent = ms > std::numeric_limits<int64_t>::max() / 100 ? 99 : ms * 100 / duration_ms_;
  if (percent > 99) percent = 99;
  if (percent != last_) {
    last_ = static_cast<int>(percent);
    progress_(last_);
  }
}

}  // namespace video
