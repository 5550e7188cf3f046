/*
 * Tests the report reader from the outside in two layers. Handwritten JSON and bare strings go
 * straight to parseInfo and the parsers under it, and clips or scripts made in a temporary
 * directory go through Inspect, which starts a process and passes its output to parseInfo. Small
 * builders paste JSON fragments into a report, and their default values match the Info that the
 * expected-value builder returns, so the two have to change together. The tests are tables of
 * cases run in a loop, with the case name traced in most of them.
 */
#include "video/inspect.h"

#include <gtest/gtest.h>

#include "support/video/fixtures.h"

namespace video {
namespace {

using namespace std::chrono_literals;

// A video stream entry as ffprobe writes it, with `extra` members added.
std::string videoStream(int w, int h, const std::string& extra = "") {
  // `extra` lands between the height's value and the closing brace, so it must be empty or begin
  // with a comma. The fixed values here, such as "30/1" read as 30 frames per second, are the ones
  // expected() fills in.
  return R"({"codec_type":"video","codec_name":"h264","profile":"High","pix_fmt":"yuv420p",)"
         R"("r_frame_rate":"30/1","width":)" +
         std::to_string(w) + R"(,"height":)" + std::to_string(h) + extra + "}";
}

// `streams` goes between the array brackets as it stands, so several entries need their own
// commas. `format` replaces the whole value, which lets a case pass "{}", "null" or another type.
// The default "2.0" seconds becomes the 2000 ms in expected().
std::string report(const std::string& streams,
                   const std::string& format = R"({"format_name":"mov,mp4","duration":"2.0"})") {
  return R"({"streams":[)" + streams + R"(],"format":)" + format + "}";
}

// `w` and `h` are the displayed size, so a case turned by 90 or 270 degrees passes them exchanged:
// a 1920x1080 stream at -90 expects 1080, 1920. `change` is a plain function pointer, so a lambda
// given here cannot capture anything.
Info expected(int64_t w, int64_t h, void (*change)(Info&) = nullptr) {
  Info info;
  info.duration_ms = 2000;
  info.width = w;
  info.height = h;
  info.video_codec = "h264";
  info.profile = "High";
  info.pix_fmt = "yuv420p";
  info.frame_rate = 30;
  info.container = "mov,mp4";
  if (change != nullptr) change(info);
  return info;
}

TEST(ParseInfoTest, ReadsTheFirstVideoStream) {
  const std::string aac = R"({"codec_type":"audio","codec_name":"aac"})";
  struct Case {
    const char* name;
    std::string json;
    Info want;
  };
  // Member names ignore letter case but their values do not: the entry with codec_type "Video" is
  // passed over, and its 1x1 size must not show up. The second video stream carries its own size,
  // rotation and duration so that a leak of any of them changes the result.
  const Case cases[] = {
      {"plain", report(videoStream(1920, 1080) + "," + aac),
       expected(1920, 1080, [](Info& i) { i.audio_codec = "aac"; })},
      {"rotation -90 is 270 with the sides exchanged",
       report(videoStream(
           1920, 1080,
           R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}])")),
       expected(1080, 1920, [](Info& i) { i.rotation = 270; })},
      {"the last rotation wins: 90 then 180",
       report(videoStream(
           1920, 1080,
           R"(,"side_data_list":[{"rotation":90},{"side_data_type":"x"},{"rotation":180}])")),
       expected(1920, 1080, [](Info& i) { i.rotation = 180; })},
      {"a fractional rotation rounds",
       report(videoStream(1920, 1080, R"(,"side_data_list":[{"rotation":89.5}])")),
       expected(1080, 1920, [](Info& i) { i.rotation = 90; })},
      {"the container's duration wins",
       report(videoStream(640, 480, R"(,"duration":"10.0")"), R"({"duration":"10.5"})"),
       expected(640, 480,
                [](Info& i) {
                  // 10.5 s from the format gives 10500 and overrides the stream's 10000. This
                  // format has no format_name, so the container name stays empty.
                  i.duration_ms = 10500;
                  i.container = "";
                })},
      {"the stream's duration when the container's is not a number",
       report(videoStream(640, 480, R"(,"duration":"10.0")"), R"({"duration":"N/A"})"),
       expected(640, 480,
                [](Info& i) {
                  // "N/A" parses to 0, and only a format duration above 0 replaces the stream's,
                  // so the 10.0 s of the stream stands.
                  i.duration_ms = 10000;
                  i.container = "";
                })},
      {"no duration at all", report(videoStream(640, 480), "{}"),
       expected(640, 480,
                [](Info& i) {
                  // Neither the stream nor the empty format has a duration, and 0 is how Info says
                  // unknown.
                  i.duration_ms = 0;
                  i.container = "";
                })},
      {"the first audio stream that names its codec",
       report(
           R"({"codec_type":"audio","codec_name":""},)" + videoStream(640, 480) +
           R"(,{"codec_type":"audio","codec_name":"aac"},{"codec_type":"audio","codec_name":"mp3"})"),
       expected(640, 480, [](Info& i) { i.audio_codec = "aac"; })},
      {"a second video stream changes nothing",
       report(
           videoStream(640, 480) + "," +
           R"({"codec_type":"video","codec_name":"mjpeg","width":90,"height":90,"side_data_list":[{"rotation":90}],"duration":"99"})"),
       expected(640, 480)},
      {"streams of other kinds are passed over",
       report(
           R"({"codec_type":"data"},{"codec_type":"subtitle","codec_name":"mov_text"},{"codec_type":"Video","width":1,"height":1},)" +
           videoStream(640, 480)),
       expected(640, 480)},
      {"null is absent",
       report(videoStream(640, 480, R"(,"profile":null,"side_data_list":null)"), "null"),
       expected(640, 480,
                [](Info& i) {
                  // A null member leaves its target at the initial empty string. A null format is
                  // never decoded, so the container name and the 2000 ms that the default format
                  // would supply are gone as well.
                  i.profile = "";
                  i.container = "";
                  i.duration_ms = 0;
                })},
      {"member names match regardless of letter case",
       R"({"Streams":[{"CODEC_TYPE":"video","Width":64,"HEIGHT":48}],"Format":{"Format_Name":"avi"}})",
       [] {
         // Built from an empty Info rather than expected(), because this report gives no codec,
         // profile, pixel format, frame rate or duration. An absent r_frame_rate is an empty
         // string, which parses to 0.
         Info i;
         i.width = 64;
         i.height = 48;
         i.container = "avi";
         return i;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Result<Info> info = parseInfo(c.json);
    // A failed ASSERT leaves the test function, so the dereference below is never reached with an
    // error inside. The cases after a failing one are then not run.
    ASSERT_TRUE(info.has_value()) << info.error().message();
    // Compares the whole Info, so a field that a case did not mean to touch fails it too.
    EXPECT_EQ(*info, c.want);
  }
}

TEST(ParseInfoTest, Errors) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // The expected texts are complete, including the path to the bad value: an error in the second
  // stream reads streams[1].codec_type even though the first stream is good. The "not JSON" text
  // is nlohmann's own wording after its leading bracketed tag is cut off, so it depends on the
  // library. The library's type name for 640.5 is just "number", hence "expected integer, found
  // number".
  const Case cases[] = {
      {"audio only", report(R"({"codec_type":"audio","codec_name":"aac"})"),
       "video: file has no video stream"},
      {"streams without kind", report(R"({"codec_name":"h264","width":640,"height":480})"),
       "video: file has no video stream"},
      {"no streams", "{}", "video: file has no video stream"},
      {"width missing", report(R"({"codec_type":"video","height":480})"),
       "video: stream reports no dimensions"},
      {"height 0", report(videoStream(640, 0)), "video: stream reports no dimensions"},
      {"not JSON", "Invalid data found when processing input",
       "video: ffprobe output unreadable: parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: 'I'"},
      {"width as text", report(R"({"codec_type":"video","width":"640","height":480})"),
       "video: ffprobe output unreadable: streams[0].width: expected integer, found string"},
      {"fractional width", report(R"({"codec_type":"video","width":640.5,"height":480})"),
       "video: ffprobe output unreadable: streams[0].width: expected integer, found number"},
      {"rotation as text",
       report(videoStream(640, 480, R"(,"side_data_list":[{"rotation":"90"}])")),
       "video: ffprobe output unreadable: streams[0].side_data_list[0].rotation: expected number, "
       "found string"},
      {"a malformed later stream still counts",
       report(videoStream(640, 480) + R"(,{"codec_type":7})"),
       "video: ffprobe output unreadable: streams[1].codec_type: expected string, found number"},
      {"streams not a list", R"({"streams":{}})",
       "video: ffprobe output unreadable: streams: expected array, found object"},
      {"format not an object", R"({"format":"mp4"})",
       "video: ffprobe output unreadable: format: expected object, found string"},
      {"not an object", "[]",
       "video: ffprobe output unreadable: report: expected object, found array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Result<Info> info = parseInfo(c.json);
    // The error is read only once the result is known to hold one.
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), c.want);
  }
}

// The capture time of a report: the QuickTime date with its zone before
// MP4's UTC creation time; a tag that does not read costs the time only.
TEST(ParseInfoTest, CaptureTime) {
  // Both tags name the same instant, since 14:03:09 at +09:00 is 05:03:09 UTC. Only the wall time
  // and offset in the formatted result tell which tag was used.
  const std::string zoned = R"("com.apple.quicktime.creationdate":"2024-05-17T14:03:09+0900")";
  const std::string utc = R"("creation_time":"2024-05-17T05:03:09.000000Z")";
  // Closes both the tags object and the format. Unlike `extra` of videoStream, `members` comes
  // first in its object and must not begin with a comma.
  auto tags = [](const std::string& members) {
    return R"({"format_name":"mov,mp4","duration":"2.0","tags":{)" + members + "}}";
  };
  struct Case {
    const char* name;
    std::string format;
    const char* want;  // nullptr: none
  };
  // The QuickTime date is parsed with no assumed zone, so one without a zone fails and
  // creation_time is used instead. The numeric creation_time and the tags array are skipped
  // without an error, because decode() is never asked for "tags".
  const Case cases[] = {
      {"UTC only", tags(utc), "2024-05-17T05:03:09Z"},
      {"zoned only", tags(zoned), "2024-05-17T14:03:09+09:00"},
      {"the zoned date wins", tags(utc + "," + zoned), "2024-05-17T14:03:09+09:00"},
      {"a zoned date that does not read leaves UTC",
       tags(utc + R"(,"com.apple.quicktime.creationdate":"yesterday")"), "2024-05-17T05:03:09Z"},
      {"a date without a zone leaves UTC",
       tags(utc + R"(,"com.apple.quicktime.creationdate":"2024-05-17T14:03:09")"),
       "2024-05-17T05:03:09Z"},
      {"names regardless of letter case", tags(R"("Creation_Time":"2024-05-17T05:03:09Z")"),
       "2024-05-17T05:03:09Z"},
      {"no time", tags(R"("encoder":"Lavf59.27.100")"), nullptr},
      {"no tags", R"({"format_name":"mov,mp4","duration":"2.0"})", nullptr},
      {"a time that is no text", tags(R"("creation_time":1715922189)"), nullptr},
      {"tags that are no object", R"({"format_name":"mov,mp4","duration":"2.0","tags":[]})",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Result<Info> info = parseInfo(report(videoStream(640, 480), c.format));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    // A capture time that cannot be read must not cost the other fields.
    EXPECT_EQ(info->width, 640) << "the rest of the report still reads";
    if (c.want == nullptr) {
      EXPECT_FALSE(info->captured_at.has_value());
    } else {
      ASSERT_TRUE(info->captured_at.has_value());
      EXPECT_EQ(util::FormatCaptureTime(*info->captured_at), c.want);
    }
  }
}

TEST(ParseNumbersTest, ContainerTime) {
  using std::chrono::minutes;
  // 2024-05-17 05:03:09 UTC, the instant shared by the rows that parse. For example, 01:33:09 at
  // -03:30 adds 210 minutes, and 23:03:09 on the 16th at -06:00 adds six hours and crosses
  // midnight.
  const std::chrono::sys_seconds instant =
      std::chrono::sys_days(std::chrono::year(2024) / 5 / 17) + std::chrono::hours(5) +
      std::chrono::minutes(3) + std::chrono::seconds(9);
  const std::optional<minutes> none;
  struct Case {
    const char* text;
    std::optional<minutes> unzoned;
    std::optional<util::CaptureTime> want;
  };
  // A zone in the text beats `unzoned`, as the -06:00 row with an assumed offset of 0 shows. ".Z"
  // fails because a dot needs at least one digit after it. A space before the offset becomes part
  // of the zone text and is refused. 30 February has valid digits and fails only at the calendar
  // check.
  const Case cases[] = {
      {"2024-05-17T14:03:09+0900", none, util::CaptureTime{instant, minutes(540)}},
      {"2024-05-17T14:03:09+09:00", none, util::CaptureTime{instant, minutes(540)}},
      {"2024-05-17T01:33:09-0330", none, util::CaptureTime{instant, minutes(-210)}},
      {"2024-05-17T05:03:09Z", none, util::CaptureTime{instant, minutes(0)}},
      {"2024-05-17T05:03:09.999999Z", none, util::CaptureTime{instant, minutes(0)}},
      {"2024-05-17 05:03:09", minutes(0), util::CaptureTime{instant, minutes(0)}},
      {"2024-05-16T23:03:09-06:00", minutes(0), util::CaptureTime{instant, minutes(-360)}},
      {"2024-05-17T05:03:09", none, std::nullopt},  // no zone, none assumed
      {"2024-05-17T05:03:09.Z", none, std::nullopt},
      {"2024-05-17T05:03:09+2500", none, std::nullopt},
      {"2024-05-17T05:03:09 +0900", none, std::nullopt},
      {"2024-02-30T05:03:09Z", none, std::nullopt},
      {"2024-05-17T24:03:09Z", none, std::nullopt},
      {"2024-05-17", minutes(0), std::nullopt},
      {"", minutes(0), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseContainerTime(c.text, c.unzoned), c.want) << c.text;
  }
}

TEST(ParseNumbersTest, Rational) {
  // The text is split at the first slash, so "1/2/3" leaves "2/3" as the divisor, which is not one
  // number and gives 0. The quotients in this table are exact in binary, so plain equality works;
  // 30000/1001 is not and needs a tolerance.
  const std::pair<const char*, double> cases[] = {
      {"30/1", 30}, {"25", 25},   {"0/0", 0},    {"5/0", 0}, {"", 0},      {"abc", 0},
      {"30/x", 0},  {"1/2/3", 0}, {"+24/1", 24}, {" 25", 0}, {"50/2", 25},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseRational(text), want) << text;
  EXPECT_NEAR(parseRational("30000/1001"), 29.97, 0.001);
}

TEST(ParseNumbersTest, SecondsToMilliseconds) {
  // "0.0005" is 0.5 ms and rounds up to 1, while "0.0004" is 0.4 ms and rounds to 0. "inf" and
  // "nan" do parse as numbers and are turned away by the finite check, whereas "1e400" is out of
  // range for a double and fails in the parse itself. "12 " fails because the whole text must be
  // consumed.
  const std::pair<const char*, int64_t> cases[] = {
      {"10.5", 10500}, {"10.000000", 10000}, {"0.0005", 1},
      {"0.0004", 0},   {"1.0015", 1002},     {"0", 0},
      {"-3", 0},       {"N/A", 0},           {"", 0},
      {"inf", 0},      {"nan", 0},           {"1e400", 0},
      {"2e-3", 2},     {"12 ", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseSecondsMs(text), want) << text;
}

TEST(ParseNumbersTest, NormaliseRotation) {
  // Rounding comes before the remainder: -89.5 becomes -90, then 270 after a full turn is added.
  // -0.4 and -360 both end as negative zero, which is not below 0, so no turn is added and the
  // result is 0 rather than 360.
  const std::pair<double, int64_t> cases[] = {
      {0, 0},      {-90, 270}, {90, 90}, {450, 90}, {89.5, 90}, {-89.5, 270},
      {-180, 180}, {180, 180}, {360, 0}, {-360, 0}, {-0.4, 0},  {719, 359},
  };
  for (const auto& [degrees, want] : cases) EXPECT_EQ(normaliseRotation(degrees), want) << degrees;
}

// Real clips made by the real ffmpeg, inspected by the real ffprobe.
TEST(InspectTest, RealClips) {
  testsupport::TempDir dir;
  const std::string phone = MakePhoneClip(dir, "phone.mp4", 1);
  const std::string mkv = dir.Join("silent.mkv");
  // The size, rate and length given to testsrc return in the expected Info: 176x144, 25 frames per
  // second and 2000 ms. The requested "baseline" profile is reported as "Constrained Baseline".
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=2", "-c:v", "libx264",
          "-preset", "ultrafast", "-profile:v", "baseline", "-pix_fmt", "yuv420p", mkv});
  const std::string hevc = dir.Join("hevc.mp4");
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x96:rate=24:duration=1", "-c:v", "libx265",
          "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", hevc});

  struct Case {
    const char* name;
    std::string path;
    Info want;  // duration_ms only approximately
  };
  Info want_phone;
  // Positional values follow the order of Info's fields, so a field added in the middle of that
  // struct shifts them. captured_at is left out and stays empty, which makes the comparison
  // require that the clip has no capture time. With a rotation of 270, the displayed 240x320 means
  // a stored picture of 320x240.
  want_phone =
      Info{1000, 240, 320, "h264", "High", "yuv420p", 30, "aac", "mov,mp4,m4a,3gp,3g2,mj2", 270};
  const Case cases[] = {
      {"rotated phone clip", phone, want_phone},
      {"Matroska H.264 without audio", mkv,
       Info{2000, 176, 144, "h264", "Constrained Baseline", "yuv420p", 25, "", "matroska,webm", 0}},
      {"HEVC", hevc,
       Info{1000, 160, 96, "hevc", "Main", "yuv420p", 24, "", "mov,mp4,m4a,3gp,3g2,mj2", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Result<Info> info = Inspect(Context{}, DebianTools(), c.path);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_NEAR(info->duration_ms, c.want.duration_ms, 100);
    Info got = *info;
    // The duration has passed its own check within 100 ms, so it is overwritten here to let the
    // other fields be compared exactly.
    got.duration_ms = c.want.duration_ms;
    EXPECT_EQ(got, c.want);
  }
}

// The capture times ffmpeg writes, as the real ffprobe reports them.
TEST(InspectTest, CaptureTimesOfRealClips) {
  testsupport::TempDir dir;
  // Encodes a one-second clip into `dir` and returns its path. Names must differ between cases,
  // since the clips share one directory.
  auto clip = [&](const std::string& name, const std::vector<std::string>& metadata) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                     "yuv420p"};
    // ffmpeg applies output options to the output file that follows them, so the metadata has to
    // come before the path.
    args.insert(args.end(), metadata.begin(), metadata.end());
    args.push_back(dir.Join(name));
    Ffmpeg(args);
    return dir.Join(name);
  };
  auto quicktime = [&](const std::string& name, const std::string& date) {
    // Without use_metadata_tags, ffmpeg's MOV writer drops metadata keys it does not know, and the
    // creation date would not reach the file.
    return clip(name, {"-movflags", "use_metadata_tags", "-metadata",
                       "com.apple.quicktime.creationdate=" + date});
  };
  struct Case {
    const char* name;
    std::string path;
    const char* want;  // nullptr: none
  };
  // The clips are encoded while this table is being built, before the first case is checked.
  const Case cases[] = {
      {"MP4 in UTC", clip("utc.mp4", {"-metadata", "creation_time=2024-05-17T05:03:09Z"}),
       "2024-05-17T05:03:09Z"},
      {"QuickTime in Tokyo", quicktime("tokyo.mov", "2024-05-17T14:03:09+0900"),
       "2024-05-17T14:03:09+09:00"},
      {"QuickTime at -03:30", quicktime("west.mov", "2024-05-17T14:03:09-0330"),
       "2024-05-17T14:03:09-03:30"},
      {"undated", clip("undated.mp4", {}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Result<Info> info = Inspect(Context{}, DebianTools(), c.path);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    // The undated clip must still be inspected successfully; only its capture time is absent.
    if (c.want == nullptr) {
      EXPECT_FALSE(info->captured_at.has_value());
    } else {
      ASSERT_TRUE(info->captured_at.has_value());
      EXPECT_EQ(util::FormatCaptureTime(*info->captured_at), c.want);
    }
  }
}

TEST(InspectTest, Failures) {
  testsupport::TempDir dir;
  const std::string audio = dir.Join("voice.m4a");
  // ffprobe reads this file without trouble, so the failure comes from parseInfo and its text
  // lacks the "ffprobe failed" prefix.
  Ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", audio});
  const std::string not_media = dir.WriteFile("notes.mp4", "not a video at all\n");
  // The 5000 lines come to nearly 79,000 bytes, more than the usual 64 KiB a Linux pipe holds. If
  // standard error went to a pipe that nobody read, the script would block before reaching its
  // exit status of 3.
  const std::string noisy = WriteScript(
      dir, "noisy-ffprobe",
      "i=0; while [ $i -lt 5000 ]; do echo \"error line $i\" >&2; i=$((i+1)); done; exit 3");
  // With exec, sleep takes over the shell's process, so ending that one process leaves no sleep
  // running behind it.
  const std::string hangs = WriteScript(dir, "hanging-ffprobe", "exec sleep 1000");
  const Tools debian = DebianTools();

  struct Case {
    const char* name;
    Tools tools;
    std::string path;
    Clock::duration timeout;  // 0: none
    std::string want;
  };
  // Tools takes the ffmpeg path first, then ffprobe. Both must be set even though Inspect runs
  // only ffprobe. A path that is set but does not exist gets past that check and fails when the
  // process is started, hence the different text.
  const Case cases[] = {
      {"audio only", debian, audio, {}, "video: file has no video stream"},
      {"not media", debian, not_media, {}, "video: ffprobe failed: exit status 1"},
      {"missing file", debian, dir.Join("gone.mp4"), {}, "video: ffprobe failed: exit status 1"},
      {"no ffprobe path", Tools{kFfmpeg, ""}, audio, {}, "video: ffmpeg/ffprobe not configured"},
      {"no ffmpeg path", Tools{"", kFfprobe}, audio, {}, "video: ffmpeg/ffprobe not configured"},
      {"ffprobe not there",
       Tools{kFfmpeg, "/nonexistent/ffprobe"},
       audio,
       {},
       "video: ffprobe failed: start /nonexistent/ffprobe: No such file or directory"},
      // Standard error plays no part in the text, however much there is.
      {"exits non-zero with a long standard error",
       Tools{kFfmpeg, noisy},
       audio,
       {},
       "video: ffprobe failed: exit status 3"},
      // The caller's deadline, when sooner than the 60 s of its own.
      {"hangs", Tools{kFfmpeg, hangs}, audio, 1s, "video: ffprobe failed: deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    // Inspect puts its own 60 s limit on top of this context, and the earlier deadline ends the
    // run.
    const Context ctx = c.timeout > 0s ? Context{}.WithTimeout(c.timeout) : Context{};
    const util::Result<Info> info = Inspect(ctx, c.tools, c.path);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), c.want);
    // 30 s lies between the caller's 1 s and Inspect's 60 s, so the hanging case passes only if
    // the caller's deadline stopped it.
    EXPECT_LT(Clock::now() - start, 30s);
  }
  // Checked once after the loop, so it covers the runs together, including the one cut off by its
  // deadline.
  EXPECT_TRUE(NoChildren());
}

}  // namespace
}  // namespace video
