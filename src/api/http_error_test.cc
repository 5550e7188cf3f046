/*
 * Checks the Retry-After parser, the error built from a status, and the predicates that classify
 * errors. The parser and classification tests run tables of cases through non-fatal expectations,
 * so one failing row doesn't hide the others. Errors come mostly from the Http helper, which sets
 * no retry delay.
 */
#include "api/http_error.h"

#include <gtest/gtest.h>

namespace api {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

util::Error Http(int status, std::string body = "") { return MakeHttpError(status, std::move(body), {}); }

TEST(ParseRetryAfterTest, WholeSecondsCappedAtTenElseZero) {
  struct Case {
    const char* header;
    nanoseconds want;
  };
  // The rows cover trimming, an optional sign, the cap and rejected text. The two very long
  // numbers overflow 64 bits: the positive one gives the cap, the negative one zero.
  const Case cases[] = {
      {"", 0s},
      {"   ", 0s},
      {"3", 3s},
      {" \t3 \r\n", 3s},
      {"+3", 3s},
      {"9", 9s},
      {"10", 10s},
      {"11", 10s},
      {"120", 10s},
      {"99999999999999999999999", 10s},  // too large to represent
      {"0", 0s},
      {"-5", 0s},
      {"-99999999999999999999999", 0s},
      {"3.5", 0s},
      {"3s", 0s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0s},  // an HTTP date is not honoured
      {"Fri, 31 Dec 2100 23:59:59 GMT", 0s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.header), c.want) << "header \"" << c.header << "\"";
  }
}

TEST(HttpErrorTest, TextStatusAndCappedBodySurviveWrapping) {
  const util::Error err = MakeHttpError(500, "boom", 3s);
  EXPECT_EQ(err.message(), "api: status 500: boom");
  const util::Error wrapped = err.Wrap("init");
  EXPECT_EQ(wrapped.message(), "init: api: status 500: boom");
  const HttpError* http = wrapped.Find<HttpError>();
  // A fatal check, because the lines below dereference the pointer.
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status(), 500);
  EXPECT_EQ(http->body(), "boom");
  EXPECT_EQ(http->retry_after(), 3s);

  // The cap applies to the body alone: 5000 bytes become 2048, and the message is 17 bytes of
  // prefix longer, 2065 in all.
  const util::Error big = Http(502, std::string(5000, 'x'));
  EXPECT_EQ(big.Find<HttpError>()->body().size(), kErrorBodyLimit);
  EXPECT_EQ(big.message().size(), std::string("api: status 502: ").size() + kErrorBodyLimit);
}

TEST(ClassifyTest, TransientQuotaAndUnauthorized) {
  struct Case {
    const char* name;
    util::Error err;
    bool transient, quota, unauthorized;
  };
  // The marker is 14 bytes long. After 2034 spaces it ends exactly at byte 2048 and is kept whole;
  // after 2035 the cut drops its last letter, so the search finds nothing.
  const std::string marker_at_limit = std::string(kErrorBodyLimit - 14, ' ') + "QUOTA_EXCEEDED";
  const std::string marker_past_limit = std::string(kErrorBodyLimit - 13, ' ') + "QUOTA_EXCEEDED";
  // The 401 and 507 rows carry the marker to show that only a 403 can mean a full quota. In the
  // escaped rows the raw text lacks the marker, so only the parsed member can match; one of them
  // also needs the key compared without regard to case. The row with code "X" matches through the
  // text search instead.
  const Case cases[] = {
      {"no answer at all", util::Error("api: POST: Connection refused"), true, false, false},
      {"408", Http(408), true, false, false},
      {"429", Http(429), true, false, false},
      {"500", Http(500), true, false, false},
      {"503", Http(503), true, false, false},
      {"599", Http(599), true, false, false},
      {"400", Http(400), false, false, false},
      {"401", Http(401, "QUOTA_EXCEEDED"), false, false, true},
      {"404", Http(404), false, false, false},
      {"409", Http(409), false, false, false},
      {"499", Http(499), false, false, false},
      {"403 json code", Http(403, R"({"code":"QUOTA_EXCEEDED","message":"full"})"), false, true, false},
      {"403 json code escaped", Http(403, R"({"code":"QUOTA\u005FEXCEEDED"})"), false, true, false},
      {"403 json code other case key", Http(403, R"({"Code":"QUOTA\u005FEXCEEDED"})"), false, true, false},
      {"403 plain text", Http(403, "Error: QUOTA_EXCEEDED for account"), false, true, false},
      {"403 marker inside other json", Http(403, R"({"code":"X","detail":"QUOTA_EXCEEDED"})"), false, true, false},
      {"403 marker within the kept body", Http(403, marker_at_limit), false, true, false},
      {"403 marker cut off by the limit", Http(403, marker_past_limit), false, false, false},
      {"403 without marker", Http(403, R"({"code":"FORBIDDEN"})"), false, false, false},
      {"403 lower-case marker", Http(403, "quota_exceeded"), false, false, false},
      {"507 with marker", Http(507, R"({"code":"QUOTA_EXCEEDED"})"), true, false, false},
      {"wrapped 401", Http(401).Wrap("complete"), false, false, true},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure below, since the expectations don't print it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Transient(c.err), c.transient);
    EXPECT_EQ(retryable(c.err), c.transient);
    EXPECT_EQ(QuotaExceeded(c.err), c.quota);
    EXPECT_EQ(Unauthorized(c.err), c.unauthorized);
  }
}

}  // namespace
}  // namespace api
