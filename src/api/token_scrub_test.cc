#include "api/token_scrub.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(TokenScrubTest, OnlyWholeValuesAreScrubbed) {
  const struct {
    std::string_view token, text, want;
  } cases[] = {
      // A short token: alone it goes, inside words it stays.
      {"t", "Bearer t", "Bearer [redacted]"},
      {"t", "t", "[redacted]"},
      {"t", "URL using bad/illegal format or missing URL", "URL using bad/illegal format or missing URL"},
      {"t", "t-shirt t_1 1t", "t-shirt t_1 1t"},
      {"t", "t\xC3\xAAte", "t\xC3\xAAte"},
      {"t", "Couldn't connect", "Couldn't connect"},
      {"t", "'t' \"t\"", "'[redacted]' \"[redacted]\""},
      {"t", "a=t&b=t.", "a=[redacted]&b=[redacted]."},
      // A long one, in the places servers echo it.
      {"tok-SECRET-1", "Authorization: Bearer tok-SECRET-1\r\n", "Authorization: Bearer [redacted]\r\n"},
      {"tok-SECRET-1", "{\"auth\":\"tok-SECRET-1\"}", "{\"auth\":\"[redacted]\"}"},
      {"tok-SECRET-1", "tok-SECRET-1,tok-SECRET-1 tok-SECRET-1", "[redacted],[redacted] [redacted]"},
      {"tok-SECRET-1", "xtok-SECRET-1 tok-SECRET-12 tok-SECRET-1-2", "xtok-SECRET-1 tok-SECRET-12 tok-SECRET-1-2"},
      {"abc", "abcabc", "abcabc"},
      // Punctuation inside a token or at its ends is part of the value.
      {"ab.cd", "Bearer ab.cd. ab.cdx", "Bearer [redacted]. ab.cdx"},
      {"+ab=", "x+ab=y", "x[redacted]y"},
      // Scrubbed text stays as it is.
      {"t", "forma[redacted]", "forma[redacted]"},
      {"redacted", "[redacted] redacted", "[redacted] [redacted]"},
      {"", "anything", "anything"},
      {"t", "", ""},
  };
  for (const auto& c : cases) {
    const std::string once = ScrubToken(c.text, c.token);
    EXPECT_EQ(once, c.want) << "token " << c.token << " in " << c.text;
    EXPECT_EQ(ScrubToken(once, c.token), once) << "twice: token " << c.token << " in " << c.text;
  }
}

}  // namespace
}  // namespace api
