/*
 * Works out the preview pool's size and memory budget from explicit values, the machine or the
 * environment. Zero travels through as "not set" and becomes a default only in the accessors.
 */
#include "engine/core/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "util/machine.h"

namespace engine {
namespace {

// A whole positive number, or 0 for anything else (missing included).
int64_t positiveNumber(const char* text) {
  if (text == nullptr) return 0;
  const std::string_view s(text);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Rejects trailing text such as "12x", as well as values too large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size() || value <= 0) return 0;
  return value;
}

}  // namespace

int Settings::PreviewWorkers() const {
  const int wanted = preview_workers > 0 ? preview_workers : util::UsableProcessors();
  // The limits bind set values too: 20 becomes 8.
  return std::clamp(wanted, 1, kMaxPreviewWorkers);
}

int64_t Settings::PreviewMemory() const {
  if (preview_memory > 0) return preview_memory;
  const int64_t quarter = util::PhysicalMemory() / 4;
  // A machine with 2 GiB gets 512 MiB, one with 16 GiB gets 1 GiB; an unknown size, given as 0,
  // gets the full default.
  return quarter > 0 ? std::min(kDefaultPreviewMemory, quarter) : kDefaultPreviewMemory;
}

Settings Settings::FromEnvironment() {
  Settings s;
  // Capped before the cast so that a huge number cannot wrap in an int.
  s.preview_workers = static_cast<int>(
      std::min<int64_t>(positiveNumber(std::getenv("SYNC_ENGINE_PREVIEW_WORKERS")), 1 << 16));
  // Megabytes: fine enough for a test's tiny budget, and no overflow below 2^43.
  const int64_t mb = std::min<int64_t>(positiveNumber(std::getenv("SYNC_ENGINE_PREVIEW_MEMORY_MB")),
                                       int64_t{1} << 43);
  s.preview_memory = mb << 20;
  return s;
}

}  // namespace engine
