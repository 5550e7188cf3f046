#include "preview/heif_preflight.h"

#include <gtest/gtest.h>

#include <string>

#include "support/paths.h"
#include "support/temp_dir.h"

namespace preview {
namespace {

using std::string_literals::operator""s;

std::string be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
  return out;
}
std::string box(const std::string& type, const std::string& payload) {
  return be(8 + payload.size(), 4) + type + payload;
}
std::string fullBox(const std::string& type, int version, const std::string& payload) {
  return box(type, be(version, 1) + "\0\0\0"s + payload);
}

// A file whose primary item 1 has `type` and whose item data, `body`, sits
// in an "idat" box (construction method 1) or after the meta box (method
// 0). The item list uses infe version 3 (32-bit IDs), the location table
// version 1. Nothing is coded: these files exercise the box reading only.
std::string heifFile(const std::string& type, const std::string& body, bool inIdat) {
  const std::string infe = fullBox("infe", 3, be(1, 4) + be(0, 2) + type + "\0"s);
  const std::string iinf = fullBox("iinf", 0, be(1, 2) + infe);
  const std::string pitm = fullBox("pitm", 0, be(1, 2));
  auto iloc = [&](uint32_t offset) {
    // offset and length 4 bytes, base offset and index none; one extent.
    return fullBox("iloc", 1, be(0x4400, 2) + be(1, 2) + be(1, 2) + be(inIdat ? 1 : 0, 2) +
                                  be(0, 2) + be(1, 2) + be(offset, 4) + be(body.size(), 4));
  };
  const std::string idat = inIdat ? box("idat", body) : "";
  const std::string ftyp = box("ftyp", "heic"s + be(0, 4) + "mif1heic");
  auto meta = [&](uint32_t offset) {
    return fullBox("meta", 0, pitm + iinf + iloc(offset) + idat);
  };
  if (inIdat) return ftyp + meta(0);
  const size_t start = ftyp.size() + meta(0).size();
  return ftyp + meta(static_cast<uint32_t>(start)) + body;
}

TEST(HeifPreflightTest, CanvasOfDerivedPrimaryImages) {
  const std::string grid16 = "\0\0\x01\x01"s + be(640, 2) + be(480, 2);
  const std::string grid32 = "\0\x01\x01\x01"s + be(70000, 4) + be(3, 4);
  const std::string overlay = "\0\0"s + std::string(8, '\x7F') + be(300, 2) + be(200, 2);
  struct Case {
    std::string name;
    std::string data;
    std::optional<Size> want;
  } const cases[] = {
      {"grid after meta", heifFile("grid", grid16, false), Size{640, 480}},
      {"grid in idat", heifFile("grid", grid16, true), Size{640, 480}},
      {"grid with 32-bit sizes", heifFile("grid", grid32, true), Size{70000, 3}},
      {"overlay", heifFile("iovl", overlay, false), Size{300, 200}},
      {"coded image", heifFile("hvc1", "not read", false), std::nullopt},
      {"phone photo", testsupport::ReadFile(testsupport::TestDataDir() + "/images/heif/phone.heic"),
       Size{360, 540}},
  };
  for (const auto& c : cases) {
    auto preflight = preflightHEIF(c.data);
    ASSERT_TRUE(preflight) << c.name << ": " << preflight.error().message();
    EXPECT_EQ(preflight->canvas, c.want) << c.name;
  }
}

TEST(HeifPreflightTest, FilesNotToDecode) {
  const std::string grid = "\0\0\x01\x01"s + be(640, 2) + be(480, 2);
  const std::string good = heifFile("grid", grid, false);
  std::string farAway = good;
  // The extent's offset (last 8 bytes of the location table) past the end.
  const size_t extent = farAway.find("iloc") + 4 + 4 + 2 + 2 + 2 + 2 + 2 + 2;
  farAway.replace(extent, 4, be(0xFFFFFFF0u, 4));
  struct Case {
    std::string name;
    std::string data;
  } const cases[] = {
      {"no meta box", box("ftyp", "heic")},
      {"cut inside the meta box", good.substr(0, good.size() - grid.size() - 20)},
      {"grid description cut short", heifFile("grid", grid.substr(0, 7), false)},
      {"32-bit sizes in 16-bit room", heifFile("grid", "\0\x01\x01\x01"s + be(640, 4), true)},
      {"data outside the file", farAway},
      {"data in idat without idat", [&] {
         std::string s = heifFile("grid", grid, true);
         s.replace(s.find("idat"), 4, "free");
         return s;
       }()},
      {"primary item not listed", [&] {
         std::string s = good;
         s.replace(s.find("infe") + 8, 4, be(7, 4));
         return s;
       }()},
      // The AV1 decoder leaks what it was given when handed nothing.
      {"coded image without data", heifFile("av01", "", false)},
      {"coded image without a location", [] {
         std::string s = heifFile("hvc1", "abc", false);
         s.replace(s.find("iloc") + 4 + 4 + 2 + 2, 2, be(9, 2));  // the entry's item
         return s;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(preflightHEIF(c.data)) << c.name;
  }
}

}  // namespace
}  // namespace preview
