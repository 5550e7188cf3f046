/*
 * Runs a table of addresses through IsServiceUrl and compares the verdicts, with no request sent.
 */
#include "api/base_url.h"

#include <gtest/gtest.h>

#include <string>

namespace api {
namespace {

TEST(BaseUrlTest, OnlyHttpUrlsWithAHost) {
  const struct {
    std::string url;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {"https://photos.example/api/", true},
      {"HTTPS://photos.example", true},
      {"http://[::1]:9/base?x=1", true},
      {"http://127.0.0.1:1", true},  // nothing listens there; not asked here
      {"not a url", false},
      {"", false},
      {"photos.example/api", false},
      {"ftp://photos.example/", false},
      {"file:///etc/passwd", false},
      {"http://", false},
      {"http://host:99999/", false},
      {"http://ho st/", false},
      {std::string("http://host\0.evil/", 18), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServiceUrl(c.url), c.want) << testing::PrintToString(c.url);
}

}  // namespace
}  // namespace api
