#include "engine/core/event_flow.h"

#include <algorithm>
#include <array>

#include "protocol/types.h"

namespace engine {
namespace {

// Removals and moves stay: they change which paths the host holds, which it
// could not learn from counters nor from asking about the paths it knows.
constexpr std::array kLeftOutOfSummary = {
    protocol::evt::kFileDiscovered,  protocol::evt::kFileChanged,
    protocol::evt::kPreviewGenerated, protocol::evt::kVideoProgress,
    protocol::evt::kUploadComplete,  protocol::evt::kOriginalComplete,
};

}  // namespace

std::optional<EventFlow> ParseEventFlow(std::string_view word) {
  if (word.empty() || word == "all") return EventFlow::kAll;
  if (word == "summary") return EventFlow::kSummary;
  return std::nullopt;
}

bool Carries(EventFlow flow, std::string_view type) {
  return flow == EventFlow::kAll ||
         std::ranges::find(kLeftOutOfSummary, type) == kLeftOutOfSummary.end();
}

}  // namespace engine
