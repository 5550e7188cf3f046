/*
 * Checks the two decisions of the event flow with tables: which event types each flow carries, and
 * which words parse to a flow.
 */
#include "engine/core/event_flow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "protocol/types.h"

namespace engine {
namespace {

// The summary keeps what a host must act on and leaves out the events of
// work that went well, one file at a time; "all" keeps everything.
TEST(EventFlowTest, TheSummaryCarriesFailuresRemovalsMovesAndSummaries) {
  namespace evt = protocol::evt;
  // Each row gives a type and whether the summary carries it; a type newly left out of the summary
  // needs its row here changed to false.
  const struct {
    std::string_view type;
    bool in_summary;
  } cases[] = {
      {evt::kFileDiscovered, false},   {evt::kFileChanged, false},
      {evt::kPreviewGenerated, false}, {evt::kVideoProgress, false},
      {evt::kUploadComplete, false},   {evt::kOriginalComplete, false},
      {evt::kFileRemoved, true},       {evt::kFileMoved, true},
      {evt::kPreviewFailed, true},     {evt::kUnsupportedFormat, true},
      {evt::kVideoNotPlayable, true},  {evt::kUploadFailed, true},
      {evt::kOriginalFailed, true},    {evt::kFolderSkipped, true},
      {evt::kScanComplete, true},      {evt::kUploadProgress, true},
      {evt::kRootIdle, true},          {evt::kRootUnavailable, true},
  };
  for (const auto& c : cases) {
    // The type is printed on failure, since the loop would otherwise not show which row broke.
    EXPECT_TRUE(Carries(EventFlow::kAll, c.type)) << c.type;
    EXPECT_EQ(Carries(EventFlow::kSummary, c.type), c.in_summary) << c.type;
  }
}

// Matching is exact: a capital letter or a trailing space gives nullopt, while the empty word
// means everything.
TEST(EventFlowTest, OnlyTheTwoWordsNameAFlow) {
  const struct {
    std::string_view word;
    std::optional<EventFlow> flow;
  } cases[] = {
      {"", EventFlow::kAll},     {"all", EventFlow::kAll}, {"summary", EventFlow::kSummary},
      {"Summary", std::nullopt}, {"none", std::nullopt},   {"summary ", std::nullopt},
  };
  // The quotes make an empty word or a trailing space visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(ParseEventFlow(c.word), c.flow) << '"' << c.word << '"';
}

}  // namespace
}  // namespace engine
