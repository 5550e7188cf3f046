// Capture times through the built engine: what the service receives as
// "capturedAt" for photos and videos whose files record their time in
// another zone than the engine's, with the zone, in UTC or without one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "photo_service/service_process.h"
#include "support/engine_session.h"
#include "support/exiftool.h"
#include "support/host_dirs.h"
#include "support/preview/fixtures.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"
#include "support/video/fixtures.h"
#include "util/capture_time.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;
using testsupport::EngineSession;
using testsupport::Json;

constexpr char kToken[] = "tok-capture-7e31";
// The engine runs here; none of the files was made here.
constexpr char kEngineZone[] = "Europe/Berlin";

// What a case expects the service to hold: the instant, and the offset the
// text carries ("Z" for UTC).
struct Expected {
  std::chrono::sys_seconds instant;
  minutes offset;
};

std::chrono::sys_seconds Utc(int h, int m, int s) {
  return std::chrono::sys_days(std::chrono::year(2024) / 5 / 17) + std::chrono::hours(h) +
         std::chrono::minutes(m) + std::chrono::seconds(s);
}

// "capturedAt" as received, split into instant and offset; none when it is
// not RFC 3339 with whole seconds.
std::optional<Expected> Read(const std::string& text) {
  if (text.size() < 20 || text[10] != 'T') return std::nullopt;
  std::optional<minutes> offset;
  if (text.size() == 20 && text[19] == 'Z') {
    offset = minutes(0);
  } else if (text.size() == 25) {
    offset = util::ParseUtcOffset(text.substr(19));
  }
  if (!offset) return std::nullopt;
  const auto num = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
  const std::chrono::year_month_day date{std::chrono::year(num(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                         std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  const auto wall = std::chrono::sys_days(date) + std::chrono::hours(num(11, 2)) +
                    std::chrono::minutes(num(14, 2)) + std::chrono::seconds(num(17, 2));
  return Expected{wall - *offset, *offset};
}

class CaptureTimesProcessTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void SetUp() override {
    auto started = photoservice::ServiceProcess::Start(kToken);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  Json Configure() const {
    return {{"type", "configure"},
            {"id", "c"},
            {"data",
             {{"dataDir", data_dir()},
              {"ffmpegPath", video::kFfmpeg},
              {"ffprobePath", video::kFfprobe},
              {"apiBaseUrl", service_->url()},
              {"accessToken", kToken}}}};
  }
  Json Watch(const std::string& mode) const {
    return {{"type", "watch"},
            {"id", "w"},
            {"data",
             {{"path", root()}, {"albumId", "album"}, {"folderId", "folder"}, {"mode", mode}}}};
  }

  // A sample of testdata/images in the root with its DateTimeOriginal set to
  // 14:03:09 on 17 May 2024, at `offset` when not empty.
  std::string Photo(const std::string& sample, const std::string& name,
                    const std::string& offset) const {
    const std::string path = AddSample(sample, name);
    std::vector<std::string> tags = {"-DateTimeOriginal=2024:05:17 14:03:09"};
    if (!offset.empty()) tags.push_back("-OffsetTimeOriginal=" + offset);
    testsupport::WriteTags(path, tags);
    testsupport::Settle(path);
    return path;
  }
  // A RAW-like file in the root whose own EXIF is damaged, so that its time
  // and offset come from its embedded JPEG, and that JPEG is its preview.
  std::string Raw(const std::string& name, const std::string& offset) const {
    using namespace preview::testing;
    JPEGParams embedded;
    embedded.width = 320;
    embedded.height = 240;
    embedded.app1 = ExifPayload(TiffBuilder(true)
                                    .Ascii(0x9003, "2024:05:17 14:03:09", true)
                                    .Ascii(0x9011, offset, true)
                                    .Build());
    std::string raw = TiffBuilder(true).Ascii(0x0132, "1999:09:09 09:09:09").Build() +
                      MakeJPEG(embedded);
    raw[8] = 9;  // IFD0 claims more entries than it holds
    const std::string path = root() + "/" + name;
    WriteBytes(path, raw);
    testsupport::Settle(path);
    return path;
  }
  // A short clip in the root with `metadata` (ffmpeg arguments) written.
  std::string Clip(const std::string& name, const std::vector<std::string>& metadata) const {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
                                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                     "yuv420p"};
    args.insert(args.end(), metadata.begin(), metadata.end());
    const std::string path = root() + "/" + name;
    args.push_back(path);
    video::Ffmpeg(args);
    testsupport::Settle(path);
    return path;
  }
  std::string QuickTime(const std::string& name, const std::string& date) const {
    return Clip(name, {"-movflags", "use_metadata_tags", "-metadata",
                       "com.apple.quicktime.creationdate=" + date});
  }

  // The engine in kEngineZone, watching the root in `mode` until `done`.
  void Run(const std::string& mode, const std::function<bool(const Json&)>& done) {
    const testsupport::ScopedTimeZone zone(kEngineZone);  // inherited by the engine
    EngineSession s;
    s.Send(Configure());
    s.Send(Watch(mode));
    bool finished = false;
    const auto events = s.Until(
        [&](const Json& e) {
          const std::string type = e.value("type", "");
          // A file that cannot go up ends the wait at once.
          if (type.ends_with(".failed") || type == "video.not_playable") {
            ADD_FAILURE() << e.dump();
            return true;
          }
          return finished = done(e);
        },
        180s);
    ASSERT_TRUE(finished) << "events seen: " << Json(events).dump();
    EXPECT_EQ(s.Finish(), 0);
  }

  // "capturedAt" of each photo the service holds, by file name; "null" for
  // none.
  std::map<std::string, std::string> Received() {
    std::map<std::string, std::string> by_name;
    const auto state = service_->State();
    EXPECT_TRUE(state) << state.error().message();
    if (!state) return by_name;
    for (const Json& p : (*state)["photos"]) {
      by_name[p["filename"]] = p["capturedAt"].is_string() ? p["capturedAt"].get<std::string>()
                                                           : "null";
    }
    return by_name;
  }

  // Holds each case's received time to its expected instant and offset.
  void Check(const std::map<std::string, std::optional<Expected>>& want) {
    const auto got = Received();
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [name, expected] : want) {
      SCOPED_TRACE(name);
      const auto it = got.find(name);
      ASSERT_NE(it, got.end()) << "the service holds no " << name;
      if (!expected) {
        EXPECT_EQ(it->second, "null");
        continue;
      }
      const auto read = Read(it->second);
      ASSERT_TRUE(read) << "not RFC 3339 with whole seconds: " << it->second;
      EXPECT_EQ(read->instant, expected->instant) << it->second;
      EXPECT_EQ(read->offset, expected->offset) << it->second;
    }
  }

  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// Previews: each photo and video at the zone its file recorded, a photo
// without a zone at the engine's, a video without a time undated.
TEST_F(CaptureTimesProcessTest, PreviewsCarryTheRecordedZone) {
  Photo("camera-samples/Canon.jpg", "tokyo.jpg", "+09:00");
  Photo("camera-samples/Canon.jpg", "west.jpg", "-03:30");
  Photo("camera-samples/Canon.jpg", "plain.jpg", "");
  Photo("heif/phone.heic", "phone.heic", "+09:00");
  Raw("damaged.nef", "-03:30");
  Clip("utc.mp4", {"-metadata", "creation_time=2024-05-17T05:03:09.250Z"});
  QuickTime("tokyo.mov", "2024-05-17T14:03:09+0900");
  Clip("undated.mp4", {});
  ASSERT_FALSE(testing::Test::HasFailure());

  Run("", [](const Json& e) {
    return e.value("type", "") == "upload.progress" && e["data"]["uploaded"] == 8;
  });
  Check({
      {"tokyo.jpg", Expected{Utc(5, 3, 9), minutes(9 * 60)}},
      {"west.jpg", Expected{Utc(17, 33, 9), minutes(-210)}},
      {"plain.jpg", Expected{Utc(12, 3, 9), minutes(120)}},  // Berlin's summer time
      {"phone.heic", Expected{Utc(5, 3, 9), minutes(9 * 60)}},
      {"damaged.nef", Expected{Utc(17, 33, 9), minutes(-210)}},
      {"utc.mp4", Expected{Utc(5, 3, 9), minutes(0)}},
      {"tokyo.mov", Expected{Utc(5, 3, 9), minutes(9 * 60)}},
      {"undated.mp4", std::nullopt},
  });
}

// An "originals" root sends the same times in its folder init items.
TEST_F(CaptureTimesProcessTest, OriginalsCarryTheRecordedZone) {
  Photo("camera-samples/Canon.jpg", "tokyo.jpg", "+09:00");
  QuickTime("west.mov", "2024-05-17T14:03:09-0330");
  Clip("utc.mp4", {"-metadata", "creation_time=2024-05-17T05:03:09Z"});
  ASSERT_FALSE(testing::Test::HasFailure());

  int complete = 0;
  Run("originals", [&](const Json& e) {
    return e.value("type", "") == "original.complete" && ++complete == 3;
  });
  Check({
      {"tokyo.jpg", Expected{Utc(5, 3, 9), minutes(9 * 60)}},
      {"west.mov", Expected{Utc(17, 33, 9), minutes(-210)}},
      {"utc.mp4", Expected{Utc(5, 3, 9), minutes(0)}},
  });
}

}  // namespace
