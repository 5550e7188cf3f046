// docs/protocol.schema.json holds every command and event the engine
// declares, and the checker the process tests use tells good lines from bad.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/json_schema.h"
#include "support/paths.h"

namespace {

using nlohmann::json;
using testsupport::JsonSchema;

// A file that is missing or can't be opened comes back as an empty string with no error, so
// callers must notice it themselves: Schema() through the failed parse, Declared() through the
// search for the block.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

json Schema() {
  // With exceptions off, bad or empty text gives a discarded value, which the check below reports
  // along with the path that was tried.
  json doc = json::parse(ReadText(testsupport::ProtocolSchemaPath()), nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << testsupport::ProtocolSchemaPath();
  return doc;
}

// The names declared in one namespace block of src/protocol/types.h.
std::set<std::string> Declared(const std::string& name_space) {
  const std::string header = ReadText(testsupport::SourceDir() + "/src/protocol/types.h");
  const size_t begin = header.find("namespace " + name_space + " {");
  // The search starts at the opening, so only a closing comment after it can match. Both markers
  // must be spelled exactly as in the header, including the two spaces before the slashes.
  const size_t end = header.find("}  // namespace " + name_space, begin);
  EXPECT_NE(begin, std::string::npos);
  const std::string block = header.substr(begin, end - begin);
  // Group 1 is the value without its quotes: a line holding `std::string_view kPong = "pong"`
  // yields pong. The `re` delimiter is needed because the pattern itself contains `)"`, which
  // would end a plain raw string.
  const std::regex constant(R"re(std::string_view k\w+ = "([^"]+)")re");
  std::set<std::string> names;
  // The iterator refers to both the text and the regex without owning them, so both have to be
  // named locals that outlive the loop.
  for (std::sregex_iterator it(block.begin(), block.end(), constant), last; it != last; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// Gives the keys defined under `group`, after checking them against the references in the matching
// `oneOf`. A definition nobody references, or a reference without a definition, fails here, yet
// the names are still returned for the caller's comparison. The schema is const, so `[]` can't add
// a missing key: the groups and lists read here must exist.
std::set<std::string> Described(const json& schema, const std::string& group) {
  std::set<std::string> names;
  for (const auto& [name, unused] : schema["$defs"][group].items()) names.insert(name);
  std::set<std::string> listed;
  const std::string kind = group == "events" ? "event" : "command";
  for (const json& ref : schema["$defs"][kind]["oneOf"]) {
    // Cuts the prefix by length: "#/$defs/events/pong" loses 15 characters and leaves "pong".
    listed.insert(ref["$ref"].get<std::string>().substr(("#/$defs/" + group + "/").size()));
  }
  EXPECT_EQ(listed, names) << "every " << kind << " described is one of the " << kind << "s";
  return names;
}

TEST(ProtocolSchemaTest, DescribesEveryDeclaredCommandAndEvent) {
  const json schema = Schema();
  // Sets are compared whole, so a name present on only one side fails, whichever side that is.
  EXPECT_EQ(Described(schema, "commands"), Declared("cmd"));
  EXPECT_EQ(Described(schema, "events"), Declared("evt"));
}

// Each bad line is matched against the checker's full message, path first. An unknown key inside
// the data of file.discovered passes ("later"), while one beside "type" is refused.
TEST(ProtocolSchemaTest, TellsEventsOffTheProtocol) {
  const JsonSchema schema(Schema());
  // A fragment without braces: each case closes the object itself, adding or leaving out "size" as
  // it needs.
  const std::string file =
      R"("root":"/r","path":"/r/a.jpg","relPath":"a.jpg","ext":".jpg")";
  const struct {
    std::string line;
    std::string want;  // empty: a good event
  } cases[] = {
      {R"({"type":"pong","id":"1"})", ""},
      {R"({"type":"pong"})", ""},
      {R"({"type":"ready","id":"h","data":{"engineVersion":"dev","protocolVersion":1}})", ""},
      {R"({"type":"file.discovered","data":{)" + file + R"(,"size":4}})", ""},
      {R"({"type":"file.discovered","data":{)" + file + R"(,"size":4,"later":true}})", ""},
      {R"({"type":"delivering","id":"d","data":{"root":"/r"}})", ""},
      {R"({"type":"upload.failed","data":{"root":"/r","path":"/r/a","relPath":"a","reason":"x"}})", ""},
      {R"({"type":"folder.skipped","data":{"root":"/r","path":"/r/lost+found","reason":"permission_denied"}})", ""},
      {R"({"type":"nope"})", R"(type: no schema for "nope")"},
      {R"([1])", "line: matches none of the alternatives"},
      {R"({"type":"pong","data":{}})", "data: not a known key"},
      {R"({"type":"file.discovered","id":"x","data":{)" + file + R"(,"size":4}})",
       "id: not a known key"},
      {R"({"type":"file.discovered","data":{)" + file + "}}", "data.size: missing"},
      {R"({"type":"file.discovered","data":{)" + file + R"(,"size":"4"}})",
       R"(data.size: expected "integer", got "4")"},
      {R"({"type":"file.removed","data":{)" + file + R"(,"size":4}})", "data.size: expected 0, got 4"},
      {R"({"type":"delivering","id":"d","data":{"root":"/r","count":0}})", "data.count: below 1"},
      {R"({"type":"error","data":{"code":"oops","message":"m"}})",
       R"(data.code: expected one of ["bad_request","unknown_command"], got "oops")"},
      {R"({"type":"video.progress","data":{"root":"/r","path":"/r/v","relPath":"v","stage":"done","percent":101}})",
       "data.percent: above 100"},
      {R"({"type":"folder.skipped","data":{"root":"/r","path":"/r/x","reason":"Permission denied"}})",
       R"(data.reason: expected one of ["permission_denied","vanished","loop","name_too_long","unreadable"], got "Permission denied")"},
  };
  for (const auto& c : cases) {
    // The pointer picks the definition to start from, so a line is judged as an event only. The
    // parse throws on malformed JSON, so a mistyped case can't pass for a schema error.
    EXPECT_EQ(schema.Check(json::parse(c.line), "#/$defs/event"), c.want) << c.line;
  }
}

// Covers what the event cases don't: a key that takes an integer or null, so null passes and
// "2048" in quotes doesn't, and an array element, reported by its index as in photoIds[0].
TEST(ProtocolSchemaTest, DescribesTheDocumentedCommands) {
  const JsonSchema schema(Schema());
  const struct {
    std::string line;
    std::string want;
  } cases[] = {
      {R"({"type":"hello","id":"1"})", ""},
      {R"({"type":"configure","id":"3","data":{"dataDir":"/abs/data","apiBaseUrl":"https://h","accessToken":"t","ffmpegPath":"/usr/bin/ffmpeg","ffprobePath":"/usr/bin/ffprobe"}})", ""},
      {R"({"type":"watch","id":"4","data":{"path":"/photos","albumId":"a","folderId":"f","previewMaxEdge":null}})", ""},
      {R"({"type":"deliver","id":"6","data":{"root":"/photos","targetFolderId":"f2","photoIds":["p1"]}})", ""},
      {R"({"type":"watch","id":"4","data":{"path":"/photos","previewMaxEdge":"2048"}})",
       R"(data.previewMaxEdge: expected ["integer","null"], got "2048")"},
      {R"({"type":"deliver","data":{"root":"/photos","photoIds":[5]}})",
       R"(data.photoIds[0]: expected "string", got 5)"},
      {R"({"type":"configure","data":{}})", "data.dataDir: missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schema.Check(json::parse(c.line), "#/$defs/command"), c.want) << c.line;
  }
}

}  // namespace
