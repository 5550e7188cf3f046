/*
 * Checks the order in which scripted faults are consumed and the strictness of their JSON form.
 * The first test feeds parsed faults to one FaultScript and asks for endpoints in a fixed
 * sequence, so each step depends on the ones before it. The second checks one fault with all
 * members set, then a list of texts that must be refused.
 */
#include "photo_service/faults.h"

#include <gtest/gtest.h>

namespace photoservice {
namespace {

// The wildcard goes to "preview.complete" because the first fault does not match that name. The
// third "preview.init" step still finds the first fault with one use left; the fourth finds both
// gone.
TEST(FaultScriptTest, FaultsApplyInOrderUntilUsedUp) {
  FaultScript script;
  script.Add(*ParseFault(R"({"endpoint":"preview.init","status":503,"count":2})"));
  script.Add(*ParseFault(R"({"endpoint":"*","status":500})"));
  script.Add(*ParseFault(R"({"endpoint":"storage.part","noEtag":true,"count":-1})"));

  // {endpoint asked, status expected; 0 for no fault}
  const std::pair<const char*, int> steps[] = {
      {"preview.init", 503}, {"preview.complete", 500}, {"preview.init", 503},
      {"preview.init", 0},   {"preview.complete", 0},
  };
  for (const auto& [endpoint, status] : steps) {
    auto f = script.Take(endpoint);
    EXPECT_EQ(f ? f->status : 0, status) << endpoint;
  }
  // More takes than any positive count in this script, to show that -1 does not run out.
  for (int i = 0; i < 5; ++i) {
    auto f = script.Take("storage.part");
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->no_etag);
  }
  script.Clear();
  EXPECT_FALSE(script.Take("storage.part").has_value());
}

TEST(FaultScriptTest, ParsesEveryMemberAndRejectsNonsense) {
  auto f = ParseFault(R"({"endpoint":"preview.complete","status":403,"body":"b","retryAfter":"3",)"
                      R"("delayMs":10,"drop":true,"echoAuthorization":true,"omitTargets":["x"],)"
                      R"("missing":["*"],"noEtag":true,"count":-1})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->status, 403);
  EXPECT_EQ(f->body, "b");
  EXPECT_EQ(f->retry_after, "3");
  EXPECT_EQ(f->delay_ms, 10);
  EXPECT_TRUE(f->drop && f->echo_authorization && f->no_etag);
  EXPECT_TRUE(Fault::Names(f->omit_targets, "x"));
  EXPECT_FALSE(Fault::Names(f->omit_targets, "y"));
  EXPECT_TRUE(Fault::Names(f->missing, "anything"));

  // 4294967297 is 2^32 + 1, which would pass as a delay of 1 if it were cut to 32 bits; 1e300 and
  // 500.5 are floats, and null is not taken for absent.
  for (const char* bad : {"", "[]", R"({"status":500})", R"({"endpoint":"x","status":"500"})",
                          R"({"endpoint":"x","count":0})", R"({"endpoint":"x","status":42})",
                          R"({"endpoint":"x","missing":"p1"})", R"({"endpoint":"x","delayMs":-1})",
                          R"({"endpoint":"x","count":1e300})", R"({"endpoint":"x","status":500.5})",
                          R"({"endpoint":"x","delayMs":4294967297})", R"({"endpoint":"x","count":null})"}) {
    EXPECT_FALSE(ParseFault(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace photoservice
