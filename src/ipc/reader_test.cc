#include "ipc/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipc {
namespace {

// What one Read gave, in a form that compares easily.
std::string Describe(const util::Result<protocol::Command>& r) {
  if (!r) {
    if (r.error().Is(util::ErrorCode::kEndOfInput)) return "EOF";
    return r.error().Is(util::ErrorCode::kInvalidArgument) ? "BAD" : "FAIL:" + r.error().message();
  }
  return r->type + "|" + r->id + "|" + r->data;
}

std::vector<std::string> ReadAll(const std::string& input, size_t chunk = 0) {
  util::StringInputStream in(input, chunk);
  Reader reader(&in);
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    got.push_back(Describe(reader.Read()));
    if (got.back() == "EOF") break;
  }
  return got;
}

TEST(TrimLineTest, RemovesOnlyBlanksAtTheEnds) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"abc\n", "abc"},           {"abc\r\n", "abc"},      {" \t abc \t\r\n\n", "abc"},
      {"\r\nabc", "\r\nabc"},     {"\fabc\v", "\fabc\v"},  {" \t \n", ""},
      {"", ""},                   {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimLine(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(ReaderTest, Framing) {
  const struct {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"empty input", "", {"EOF"}},
      {"one line", "{\"type\":\"ping\"}\n", {"ping||", "EOF"}},
      {"last line without LF", "{\"type\":\"a\"}\n{\"type\":\"b\"}", {"a||", "b||", "EOF"}},
      {"blank and whitespace lines skipped", "\n  \t\n\r\n{\"type\":\"a\"}\n \n", {"a||", "EOF"}},
      {"CRLF and leading blanks", "\t  {\"type\":\"a\",\"id\":\"1\"}\r\n", {"a|1|", "EOF"}},
      {"form feed is not blank", "\f{\"type\":\"a\"}\n{\"type\":\"b\"}\n", {"BAD", "b||", "EOF"}},
      {"bad line then good", "nope\n{\"type\":\"b\"}\n", {"BAD", "b||", "EOF"}},
      {"data kept as JSON text", "{\"type\":\"w\",\"data\":{\"path\":\"/x\",\"n\":[1,2]}}\n",
       {"w||{\"path\":\"/x\",\"n\":[1,2]}", "EOF"}},
      {"data null is the text null", "{\"type\":\"w\",\"data\":null}\n", {"w||null", "EOF"}},
      {"null line is an empty command", "null\n", {"||", "EOF"}},
      {"numeric id rejected", "{\"type\":\"ping\",\"id\":5}\n", {"BAD", "EOF"}},
      {"non-object rejected", "[1]\n\"ping\"\n42\ntrue\n", {"BAD", "BAD", "BAD", "BAD", "EOF"}},
      {"keys match without case", "{\"TYPE\":\"a\",\"Id\":\"7\",\"DATA\":1}\n", {"a|7|1", "EOF"}},
      {"later key variant wins", "{\"type\":\"a\",\"Type\":\"b\"}\n", {"b||", "EOF"}},
      {"null type and id", "{\"type\":null,\"id\":null}\n", {"||", "EOF"}},
      {"unknown keys ignored", "{\"type\":\"a\",\"extra\":{\"x\":[]}}\n", {"a||", "EOF"}},
      {"NUL byte", std::string("{\"type\":\"a\0\"}\n{\"type\":\"b\"}\n", 26), {"BAD", "b||", "EOF"}},
      {"invalid UTF-8", "{\"type\":\"\xff\"}\n{\"type\":\"b\"}\n", {"BAD", "b||", "EOF"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}}) {
      EXPECT_EQ(ReadAll(c.input, chunk), c.want) << c.name << " (chunk " << chunk << ")";
    }
  }
}

TEST(ReaderTest, LinesLongerThanTheBuffer) {
  const std::string path(3 * Reader::kBufferSize + 17, 'p');
  const std::string line = "{\"type\":\"watch\",\"data\":{\"path\":\"" + path + "\"}}";
  const auto got = ReadAll(line + "\n" + line);  // second copy ends without LF
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "watch||{\"path\":\"" + path + "\"}");
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(got[2], "EOF");
}

TEST(ReaderTest, DeepNestingIsRejectedNotCrashing) {
  const int depth = 100000;
  const std::string line =
      "{\"type\":\"x\",\"data\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
  EXPECT_EQ(ReadAll(line + "{\"type\":\"ping\"}\n"), (std::vector<std::string>{"BAD", "ping||", "EOF"}));
}

class FailingInputStream : public util::InputStream {
 public:
  explicit FailingInputStream(std::string first) : first_(std::move(first)) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (!first_.empty()) {
      const size_t take = std::min(n, first_.size());
      first_.copy(buf, take);
      first_.erase(0, take);
      return take;
    }
    return util::Fail(util::Error::FromErrno("read", EIO));
  }

 private:
  std::string first_;
};

TEST(ReaderTest, ReadFailureIsReturnedAfterPendingLine) {
  FailingInputStream in("{\"type\":\"a\"}\n{\"type\":\"b\"}");
  Reader reader(&in);
  EXPECT_EQ(Describe(reader.Read()), "a||");
  EXPECT_EQ(Describe(reader.Read()), "b||");
  const auto failed = reader.Read();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sys_errno(), EIO);
  EXPECT_FALSE(failed.error().Is(util::ErrorCode::kEndOfInput));
}

}  // namespace
}  // namespace ipc
