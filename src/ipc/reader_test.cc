/*
 * Feeds byte strings and hand-made streams to Reader and compares what each call gives with a list
 * of short texts. ReadAll builds a fresh StringInputStream and Reader, calls Read until the end of
 * input and keeps every result through Describe, so a table row states the commands, the errors
 * and the end in order. The tables are run again with several chunk arguments, since the results
 * must not depend on how the bytes arrive. Two local streams cover what a string cannot: a line
 * too big to store, and a read that fails.
 */
#include "ipc/reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ipc {
namespace {

// What one Read gave, in a form that compares easily.
std::string Describe(const util::Result<protocol::Command>& r) {
  // The end of input is also an error, so it is told apart before the other codes are looked at.
  if (!r) {
    if (r.error().Is(util::ErrorCode::kEndOfInput)) return "EOF";
    // An overlong line carries kInvalidArgument too, so its message has to be tested before the
    // code; the other way round it would come out as BAD.
    if (r.error().message().starts_with("line longer than the limit of ")) return "LONG";
    return r.error().Is(util::ErrorCode::kInvalidArgument) ? "BAD" : "FAIL:" + r.error().message();
  }
  // An absent part leaves its place empty: a ping without id and data gives "ping||".
  return r->type + "|" + r->id + "|" + r->data;
}

// The end is part of the returned list, so a test also notices a command too many or a missing
// end. `max_line` goes to the reader as its cap.
std::vector<std::string> ReadAll(const std::string& input, size_t chunk = 0,
                                 size_t max_line = Reader::kMaxLineBytes) {
  util::StringInputStream in(input, chunk);
  Reader reader(&in, max_line);
  std::vector<std::string> got;
  // The bound keeps a reader that never reports the end from hanging the test; its list then has
  // 100 entries and fails the comparison.
  for (int i = 0; i < 100; ++i) {
    got.push_back(Describe(reader.Read()));
    if (got.back() == "EOF") break;
  }
  return got;
}

// The ends are treated differently: "\r\nabc" stays as it is because a leading CR or LF is not
// stripped, while a trailing "\t\r\n\n" goes completely.
TEST(TrimLineTest, RemovesOnlyBlanksAtTheEnds) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"abc\n", "abc"},           {"abc\r\n", "abc"},      {" \t abc \t\r\n\n", "abc"},
      {"\r\nabc", "\r\nabc"},     {"\fabc\v", "\fabc\v"},  {" \t \n", ""},
      {"", ""},                   {"a b", "a b"},
  };
  // PrintToString escapes control characters, so a failing case can be told from its message.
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
    // The same list is expected for every chunk argument, so a line or its CRLF may be split
    // between reads without changing a result.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}}) {
      EXPECT_EQ(ReadAll(c.input, chunk), c.want) << c.name << " (chunk " << chunk << ")";
    }
  }
}

TEST(ReaderTest, LinesLongerThanTheBuffer) {
  // 3 * 4096 + 17 gives a path of 12305 bytes, so the line has to be put together from several
  // fills of the reader's buffer.
  const std::string path(3 * Reader::kBufferSize + 17, 'p');
  const std::string line = "{\"type\":\"watch\",\"data\":{\"path\":\"" + path + "\"}}";
  // The second copy is ended by the end of input, so the reader must hand it out first and report
  // the end on the call after.
  const auto got = ReadAll(line + "\n" + line);  // second copy ends without LF
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "watch||{\"path\":\"" + path + "\"}");
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(got[2], "EOF");
}

// With a cap of 16 the count is taken before trimming: the 16-byte command passes alone, but a CR
// makes it 17 and three leading blanks make it 19, and both are refused. The command after a
// dropped line must still come out intact.
TEST(ReaderTest, LinesOverTheCapAreSkippedWhole) {
  const std::string at_cap = "{\"type\":\"abcde\"}";  // 16 bytes
  const std::string over = "{\"type\":\"abcdef\"}";   // 17
  const struct {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"at the cap", at_cap + "\n", {"abcde||", "EOF"}},
      {"one byte over", over + "\n{\"type\":\"b\"}\n", {"LONG", "b||", "EOF"}},
      {"a CR counts", at_cap + "\r\n", {"LONG", "EOF"}},
      {"blanks count", "   " + at_cap + "\n", {"LONG", "EOF"}},
      {"many times over", std::string(1000, 'x') + "\n" + at_cap + "\n", {"LONG", "abcde||", "EOF"}},
      {"last line without LF", at_cap + "\n" + over, {"abcde||", "LONG", "EOF"}},
      {"two in a row", over + "\n" + over + "\n", {"LONG", "LONG", "EOF"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}}) {
      EXPECT_EQ(ReadAll(c.input, chunk, 16), c.want) << c.name << " (chunk " << chunk << ")";
    }
  }
}

// A line of `size` bytes followed by `tail`, made as it is read, so the
// stream itself holds nothing.
class HugeLineStream : public util::InputStream {
 public:
  HugeLineStream(size_t size, std::string tail) : left_(size), tail_(std::move(tail)) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    // A call gives either filler or tail, never both; the tail starts with the first call after
    // `left_` reaches zero.
    if (left_ > 0) {
      const size_t take = std::min(n, left_);
      std::memset(buf, 'x', take);
      left_ -= take;
      return take;
    }
    // Once the tail is used up this is zero, and a read of zero bytes is what the reader takes as
    // the end of input. `tail_pos_` never passes the tail's size, which string::copy requires.
    const size_t take = std::min(n, tail_.size() - tail_pos_);
    tail_.copy(buf, take, tail_pos_);
    tail_pos_ += take;
    return take;
  }

 private:
  size_t left_;
  std::string tail_;
  size_t tail_pos_ = 0;
};

// The peak is a high-water mark that does not fall when memory is freed, so even a short-lived
// copy of the line would show. Linux counts it in KiB.
long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The line is 256 MiB against the default cap of 1 MiB. Held whole it would add 262144 KiB to the
// peak, while the test allows less than 16384.
TEST(ReaderTest, AHugeLineIsDroppedInBoundedMemory) {
  constexpr size_t kHuge = size_t{256} << 20;
  HugeLineStream in(kHuge, "\n{\"type\":\"ping\"}\n");
  Reader reader(&in);
  const long before = PeakResidentKiB();
  const auto huge = reader.Read();
  ASSERT_FALSE(huge);
  // Describe recognises an overlong line by the start of this text, so the wording and that prefix
  // have to change together.
  EXPECT_EQ(huge.error().message(), "line longer than the limit of 1048576 bytes; skipped");
  EXPECT_TRUE(huge.error().Is(util::ErrorCode::kInvalidArgument));
  EXPECT_EQ(Describe(reader.Read()), "ping||");
  EXPECT_EQ(Describe(reader.Read()), "EOF");
  // Held whole, the line would have raised the peak by at least its size.
  EXPECT_LT(PeakResidentKiB() - before, 16 * 1024) << "KiB";
}

// The line is about 200 KB, well under the cap, so the refusal has to come from decoding and reads
// BAD, not LONG. The ping after it shows that the reader goes on.
TEST(ReaderTest, DeepNestingIsRejectedNotCrashing) {
  const int depth = 100000;
  const std::string line =
      "{\"type\":\"x\",\"data\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
  EXPECT_EQ(ReadAll(line + "{\"type\":\"ping\"}\n"), (std::vector<std::string>{"BAD", "ping||", "EOF"}));
}

// Hands out `first` in as many reads as the caller's buffer needs, then fails with EIO on every
// further call; it never reports an end of input.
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

// The second line has no LF, so the failure is met while "b" is still pending. The command comes
// first and the error on the next call, with its errno kept.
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
