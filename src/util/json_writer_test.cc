/*
 * Checks the writer's exact output: string escaping, the replacement of invalid UTF-8, and comma
 * placement in nested structures. The string cases call AppendJsonString through a small helper,
 * and the structure cases chain calls on a JsonWriter and compare the whole text.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace util {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

TEST(JsonStringTest, Escapes) {
  // The control character case passes its length explicitly, because a view made from a plain
  // literal would stop at the NUL.
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<tag>&", R"("\u003ctag\u003e\u0026")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x93\xB7", "\"caf\xC3\xA9 \xF0\x9F\x93\xB7\""},  // kept as UTF-8
      {"/path/x", R"("/path/x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(JsonStringTest, InvalidUtf8BecomesReplacementPerByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The first input is split into two literals so that the b is not read as a further hex digit of
  // the \xFF escape.
  const struct {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"a\xFF" "b", "\"a" + fffd + "b\""},
      {"\xC3", "\"" + fffd + "\""},                            // truncated sequence
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},                 // overlong '/'
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},      // UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
      {"\xE2\x82", "\"" + fffd + fffd + "\""},
  };
  for (const auto& c : cases) {
    const std::string got = Quote(c.in);
    EXPECT_EQ(got, c.want);
    // A separate JSON parser confirms that the repaired text is valid, whatever bytes went in.
    EXPECT_TRUE(nlohmann::json::accept(got));
  }
}

TEST(JsonWriterTest, NestedStructureKeepsCallOrder) {
  JsonWriter w;
  // The smallest int64_t is written as a subtraction because 9223372036854775808 alone does not
  // fit the type. The two members that are left out, skip and zero, must leave no stray comma
  // before "one".
  w.BeginObject()
      .Field("type", "x")
      .Key("data")
      .BeginObject()
      .Field("z", int64_t{-9223372036854775807 - 1})
      .Field("a", true)
      .FieldList("ids", {"1", "2"})
      .Key("empty")
      .BeginArray()
      .EndArray()
      .Key("n")
      .Null()
      .EndObject()
      .FieldIfNotEmpty("skip", "")
      .FieldIfNotZero("zero", 0)
      .FieldIfNotZero("one", 1)
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"type":"x","data":{"z":-9223372036854775808,"a":true,"ids":["1","2"],)"
            R"("empty":[],"n":null},"one":1})");
}

TEST(JsonWriterTest, TopLevelArrayOfObjects) {
  JsonWriter w;
  w.BeginArray().BeginObject().Field("a", 1).EndObject().BeginObject().EndObject().EndArray();
  // The comma between the objects comes from EndObject setting the flag, and the empty object
  // shows that BeginObject clears it.
  EXPECT_EQ(w.str(), R"([{"a":1},{}])");
}

}  // namespace
}  // namespace util
