/*
 * Checks segment escaping against a table of exact results, and slash trimming on bases with
 * several, no and nothing but slashes.
 */
#include "api/url_path.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(UrlPathTest, EscapesEverythingThatCouldLeaveTheSegment) {
  struct Case {
    std::string id, want;
  };
  // Non-ASCII text is escaped byte by byte, so a two-byte UTF-8 character yields two %XX groups.
  // "..." stays, as only "." and ".." are dot segments.
  const Case cases[] = {
      {"album-1_x.y~z", "album-1_x.y~z"},
      {"a/b", "a%2Fb"},
      {"my folder", "my%20folder"},
      {"50%", "50%25"},
      {"q?x#y", "q%3Fx%23y"},
      {"a+b=c;d,e:f@g!$&'()*", "a+b=c;d,e:f@g!$&'()*"},  // allowed in a segment as they are
      {"back\\slash\"quote", "back%5Cslash%22quote"},
      {"\xC3\xBC", "%C3%BC"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escapePathSegment(c.id), c.want) << c.id;
}

TEST(UrlPathTest, TrimsEveryTrailingSlash) {
  EXPECT_EQ(trimTrailingSlashes("http://h:1/api///"), "http://h:1/api");
  EXPECT_EQ(trimTrailingSlashes("http://h:1"), "http://h:1");
  EXPECT_EQ(trimTrailingSlashes("///"), "");
}

}  // namespace
}  // namespace api
