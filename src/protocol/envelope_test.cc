/*
 * Pins the exact bytes of encoded events and the wording of command errors, calling each function
 * directly on literal tables.
 */
#include "protocol/envelope.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

// Expected lines are compared whole, so key order and spacing count too. The last case shows the
// id being escaped while "{}" goes in as it stands.
TEST(EventEncodingTest, OmitsEmptyIdAndData) {
  const struct {
    Event event;
    std::string want;
  } cases[] = {
      {{"pong", "", ""}, R"({"type":"pong"})"},
      {{"pong", "7", ""}, R"({"type":"pong","id":"7"})"},
      {{"configured", "c1", ""}, R"({"type":"configured","id":"c1"})"},
      {{"scan.complete", "", R"({"root":"/r","count":2})"},
       R"({"type":"scan.complete","data":{"root":"/r","count":2}})"},
      {{"x", "a\"b", "{}"}, R"({"type":"x","id":"a\"b","data":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeEvent(c.event), c.want);
}

// Keys match in any case, yet the message repeats the host's own spelling, as in "Id".
TEST(CommandDecodingTest, ErrorsNameTheProblem) {
  const struct {
    std::string line;
    std::string want_substring;
  } cases[] = {
      {R"({"type":"ping","id":5})", "id: expected a string, got 5"},
      {R"({"type":["ping"]})", "type: expected a string, got a list"},
      {R"({"TYPE":"ping","Id":false})", "Id: expected a string, got false"},
      {"[]", "command: expected an object, got a list"},
      {"7", "command: expected an object, got 7"},
      {"{", "invalid JSON"},
      {R"({"type":"a"} trailing)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    const auto got = DecodeCommand(c.line);
    ASSERT_FALSE(got) << c.line;
    // A substring is enough, because the parser library adds its own detail after "invalid JSON".
    EXPECT_NE(got.error().message().find(c.want_substring), std::string::npos)
        << c.line << " -> " << got.error().message();
    EXPECT_TRUE(got.error().Is(util::ErrorCode::kInvalidArgument));
  }
}

}  // namespace
}  // namespace protocol
