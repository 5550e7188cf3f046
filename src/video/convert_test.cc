#include "video/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/video/fixtures.h"
#include "video/plan.h"

namespace video {
namespace {

using namespace std::chrono_literals;

// Gives only lines ended by a newline: "a\nb\n" gives a and b, while text after the last newline
// is dropped. An empty argument would show as an empty line, so the comparison would notice it.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.push_back(text.substr(from, nl - from));
  }
  return out;
}

// Sets only the facts a transcode's arguments depend on: duration, size and frame rate. Codecs and
// container stay at their defaults, so this is no description of a complete source.
Info uhdSource() {
  Info info;
  info.duration_ms = 60000;
  info.width = 3840;
  info.height = 2160;
  info.frame_rate = 30000.0 / 1001;
  return info;
}

// The arguments each operation hands ffmpeg, seen by a stand-in that
// writes them to a file, one a line.
TEST(ConvertArgumentsTest, ExactlyAsBuilt) {
  testsupport::TempDir dir;
  const std::string record = dir.Join("args");
  // printf repeats its format for each argument, which gives one line per argument, and "$@" keeps
  // an argument with spaces or brackets whole. The script reads no input and makes no video, so
  // the source need not exist.
  const Tools tools{WriteScript(dir, "ffmpeg", "printf '%s\\n' \"$@\" > '" + record + "'"),
                    kFfprobe};
  const std::string src = "/videos/source.mov";
  const std::string out = dir.Join("playback/out.mp4");

  Options example;  // a first attempt of a 4K source with progress
  example.output = out;
  example.info = uhdSource();
  example.encoder = "libx264";
  example.hwaccel = "videotoolbox";
  example.on_progress = [](int) {};

  struct Case {
    const char* name;
    std::function<util::Status()> run;
    // The complete list in order, including what runFfmpeg puts in front. For the later poster,
    // 3723004 ms is 3600000 + 120000 + 3000 + 4, hence 01:02:03.004.
    std::vector<std::string> want;
  };
  // The rate limits follow from the bitrate in whole numbers: 6214585 * 3 / 2 is 9321877.5, cut to
  // 9321877, and 6214585 * 3 is 18643755. A change to the bitrate formula therefore alters three
  // values in each transcode case.
  const Case cases[] = {
      {"transcode: the worked example",
       [&] { return Transcode(Context{}, tools, src, example); },
       {"-progress",  "pipe:1",
        "-nostats",   "-hide_banner",
        "-nostdin",   "-y",
        "-v",         "error",
        "-hwaccel",   "videotoolbox",
        "-i",         src,
        "-vf",        "scale=1920:1080,format=yuv420p",
        "-map",       "0:v:0",
        "-map",       "0:a:0?",
        "-c:v",       "libx264",
        "-b:v",       "6214585",
        "-maxrate",   "9321877",
        "-bufsize",   "18643755",
        "-profile:v", "high",
        "-c:a",       "aac",
        "-b:a",       "192k",
        "-ac",        "2",
        "-movflags",  "+faststart",
        "-f",         "mp4",
        out}},
      {"transcode: clamped second attempt under a 2160 limit",
       [&] {
         Options o = example;
         // The clamp wins over this limit: min(2160, 1080) is 1080, so size and bitrates equal
         // those of the first case. Only -hwaccel and -profile:v disappear.
         o.max_height = 2160;
         o.clamped = true;
         return Transcode(Context{}, tools, src, o);
       },
       {"-progress", "pipe:1",  "-nostats",  "-hide_banner",
        "-nostdin",  "-y",      "-v",        "error",
        "-i",        src,       "-vf",       "scale=1920:1080,format=yuv420p",
        "-map",      "0:v:0",   "-map",      "0:a:0?",
        "-c:v",      "libx264", "-b:v",      "6214585",
        "-maxrate",  "9321877", "-bufsize",  "18643755",
        "-c:a",      "aac",     "-b:a",      "192k",
        "-ac",       "2",       "-movflags", "+faststart",
        "-f",        "mp4",     out}},
      {"transcode: unknown duration, watermark, 2160 limit, quality 170",
       [&] {
         Options o = example;
         // Without a duration no percentage can be worked out, so the progress arguments are
         // absent although on_progress is still set.
         o.info.duration_ms = 0;
         o.info.frame_rate = 25;
         // The source is exactly 2160 lines high, so it keeps its 3840x2160 and the watermark is
         // laid over that size.
         o.max_height = 2160;
         o.quality = 170;
         o.hwaccel = "";
         o.watermark_png = "/data/previews/wm.png";
         return Transcode(Context{}, tools, src, o);
       },
       {"-hide_banner",
        "-nostdin",
        "-y",
        "-v",
        "error",
        "-i",
        src,
        "-i",
        "/data/previews/wm.png",
        "-filter_complex",
        "[0:v]scale=3840:2160,format=yuv420p[base];[base][1:v]overlay=0:0,format=yuv420p[v]",
        "-map",
        "[v]",
        "-map",
        "0:a:0?",
        "-c:v",
        "libx264",
        "-b:v",
        "40000000",
        "-maxrate",
        "60000000",
        "-bufsize",
        "120000000",
        "-profile:v",
        "high",
        "-c:a",
        "aac",
        "-b:a",
        "192k",
        "-ac",
        "2",
        "-movflags",
        "+faststart",
        "-f",
        "mp4",
        out}},
      {"poster at 0: no seek",
       [&] { return Poster(Context{}, tools, src, 0, dir.Join("posters/p.jpg")); },
       {"-hide_banner", "-nostdin", "-y", "-v", "error", "-i", src, "-map", "0:v:0", "-frames:v",
        "1", "-an", "-q:v", "2", "-f", "image2", dir.Join("posters/p.jpg")}},
      {"poster later: seek before the input",
       [&] { return Poster(Context{}, tools, src, 3723004, dir.Join("p.jpg")); },
       {"-hide_banner", "-nostdin", "-y", "-v", "error", "-ss", "01:02:03.004", "-i", src, "-map",
        "0:v:0", "-frames:v", "1", "-an", "-q:v", "2", "-f", "image2", dir.Join("p.jpg")}},
      {"remux",
       [&] { return Remux(Context{}, tools, src, out); },
       {"-hide_banner", "-nostdin", "-y", "-v", "error", "-i", src, "-map", "0:v:0", "-map",
        "0:a:0?", "-c", "copy", "-movflags", "+faststart", "-f", "mp4", out}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a run that reported success but never started the script would be compared
    // with the previous case's arguments.
    std::filesystem::remove(record);
    const util::Status st = c.run();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(lines(testsupport::ReadFile(record)), c.want);
  }
  // The output directories were made, 0755 before the umask.
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("posters").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process: a file made by another thread in between would get wider permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this expects 0755, with 077 it expects 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST(TranscodeOptionsTest, DefaultsAndTheClampedLimit) {
  struct Case {
    int64_t max_height, quality;
    bool clamped;
    int64_t want_height, want_quality;
  };
  // Zero and negative values both mean the default, while 1 is already a real quality. The clamp
  // only ever lowers the height: 2160 and 99999 become 1080, but 720 stays 720.
  const Case cases[] = {
      {0, 0, false, 1080, 85},      {-1, -1, false, 1080, 85},  {720, 50, false, 720, 50},
      {2160, 1, false, 2160, 1},    {2160, 0, true, 1080, 85},  {720, 0, true, 720, 85},
      {99999, 0, false, 99999, 85}, {99999, 0, true, 1080, 85},
  };
  for (const Case& c : cases) {
    Options o;
    o.max_height = c.max_height;
    o.quality = c.quality;
    o.clamped = c.clamped;
    EXPECT_EQ(o.MaxHeight(), c.want_height) << c.max_height << " clamped " << c.clamped;
    EXPECT_EQ(o.Quality(), c.want_quality) << c.quality;
  }
}

TEST(ConvertErrorsTest, BeforeAndFromFfmpeg) {
  testsupport::TempDir dir;
  const std::string in_the_way = dir.WriteFile("file", "x");
  // Writes more lines than the error message keeps: of the five, the expected text holds the last
  // three, joined by " | ".
  const std::string noisy = WriteScript(
      dir, "noisy-ffmpeg", "for i in 1 2 3 4 5; do echo \"[mp4 @ 0x1] line $i\" >&2; done; exit 1");
  const Tools debian = DebianTools();
  // One empty path is enough to count as not configured, even for operations that run ffmpeg
  // alone.
  const Tools unconfigured{kFfmpeg, ""};
  Options options;
  options.output = dir.Join("out.mp4");
  options.info = uhdSource();
  options.encoder = "libx264";
  Options no_encoder = options;
  no_encoder.encoder = "";
  Options blocked = options;
  // The directory to be made would lie inside a regular file, so the run fails before ffmpeg is
  // started.
  blocked.output = in_the_way + "/sub/out.mp4";
  // An existing, readable file, so the real ffmpeg fails on its content and not on a missing
  // source.
  const std::string garbage = dir.WriteFile("garbage.mov", "this is no video\n");

  struct Case {
    const char* name;
    std::function<util::Status()> run;
    std::string want;
  };
  const Case cases[] = {
      {"poster not configured",
       [&] { return Poster({}, unconfigured, garbage, 0, dir.Join("p.jpg")); },
       "video: ffmpeg/ffprobe not configured"},
      {"remux not configured", [&] { return Remux({}, unconfigured, garbage, dir.Join("o.mp4")); },
       "video: ffmpeg/ffprobe not configured"},
      {"transcode not configured", [&] { return Transcode({}, unconfigured, garbage, options); },
       "video: ffmpeg/ffprobe not configured"},
      {"transcode without encoder", [&] { return Transcode({}, debian, garbage, no_encoder); },
       "video: no H.264 encoder available"},
      {"output directory cannot be made", [&] { return Transcode({}, debian, garbage, blocked); },
       "mkdir " + in_the_way + ": Not a directory"},
      {"ffmpeg missing",
       [&] {
         // Both paths are set, so this passes the configuration check and fails only when the
         // program is started.
         return Remux({}, Tools{"/nonexistent/ffmpeg", kFfprobe}, garbage, dir.Join("o.mp4"));
       },
       "start /nonexistent/ffmpeg: No such file or directory"},
      {"ffmpeg fails with five error lines",
       [&] {
         return Poster({}, Tools{noisy, kFfprobe}, garbage, 0, dir.Join("p.jpg"));
       },
       "exit status 1: [mp4 @ 0x1] line 3 | [mp4 @ 0x1] line 4 | [mp4 @ 0x1] line 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Status st = c.run();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }

  // The real ffmpeg's last error lines; the first holds an address that varies.
  const util::Status real = Remux({}, debian, garbage, dir.Join("o.mp4"));
  ASSERT_FALSE(real.has_value());
  const std::string& text = real.error().message();
  EXPECT_TRUE(text.starts_with("exit status 1: [mov,mp4,m4a,3gp,3g2,mj2 @ ")) << text;
  EXPECT_TRUE(text.ends_with("moov atom not found | " + garbage +
                             ": Invalid data found when processing input"))
      << text;
  EXPECT_TRUE(NoChildren());
}

// The colour of the middle of a picture file, as ffmpeg decodes it.
struct Rgb {
  int r, g, b;
};
// Crops the middle 8x8 pixels and scales them to one, which evens out compression noise. One rgb24
// pixel is three raw bytes, one each for red, green and blue.
Rgb centreColour(const std::string& picture) {
  const std::string raw =
      Capture({kFfmpeg, "-v", "error", "-i", picture, "-vf", "crop=8:8,scale=1:1", "-f", "rawvideo",
               "-pix_fmt", "rgb24", "-"});
  // Any other size means the decoding failed, and the indexing below could run past the end.
  // ADD_FAILURE is used because ASSERT macros cannot return from a function with a result; the
  // black returned here matches neither red nor blue.
  if (raw.size() != 3) {
    ADD_FAILURE() << "decoded " << raw.size() << " bytes of " << picture;
    return {};
  }
  // char may be signed: without the cast a byte of 254 would become -2 and fail the test for more
  // than 200.
  return {static_cast<unsigned char>(raw[0]), static_cast<unsigned char>(raw[1]),
          static_cast<unsigned char>(raw[2])};
}

TEST(PosterTest, TakesTheFrameAtTheSeekTime) {
  testsupport::TempDir dir;
  // Red for the first second, blue for the second.
  const std::string clip = dir.Join("red-then-blue.mp4");
  // At 25 frames a second, "-g 10" allows at most 400 ms between key frames. The seek then has key
  // frames in both halves to start from, and must still decode forward to reach the time asked
  // for.
  Ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
          "color=c=blue:size=64x48:rate=25:duration=1", "-filter_complex",
          "[0:v][1:v]concat=n=2:v=1:a=0", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10",
          "-pix_fmt", "yuv420p", clip});
  // The last of the 50 frames starts at 1960 ms, so 1900 still has a frame to take.
  const std::pair<int64_t, bool> cases[] = {{0, false}, {500, false}, {1500, true}, {1900, true}};
  for (const auto& [at_ms, want_blue] : cases) {
    SCOPED_TRACE(at_ms);
    const std::string poster = dir.Join("posters/at" + std::to_string(at_ms) + ".jpg");
    const util::Status st = Poster(Context{}, DebianTools(), clip, at_ms, poster);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const Rgb c = centreColour(poster);
    if (want_blue) {
      // The bounds are loose because the conversion to YUV and the JPEG compression shift pure
      // colours a little.
      EXPECT_TRUE(c.b > 200 && c.r < 60) << c.r << "," << c.g << "," << c.b;
    } else {
      EXPECT_TRUE(c.r > 200 && c.b < 60) << c.r << "," << c.g << "," << c.b;
    }
  }
}

// Gives one line per stream with the SHA-256 of its packets. With "-c copy" nothing is decoded, so
// equal lines mean equal encoded data, whatever container holds it.
std::string streamHashes(const std::string& path) {
  return Capture({kFfmpeg, "-v", "error", "-i", path, "-map", "0", "-c", "copy", "-f", "streamhash",
                  "-hash", "sha256", "-"});
}

TEST(RemuxTest, CopiesVideoAndAudioBitForBit) {
  testsupport::TempDir dir;
  const std::string mkv = dir.Join("camera.mkv");
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
          "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
          "-c:a", "aac", mkv});
  const std::string out = dir.Join("playback/camera.mp4");
  const util::Status st = Remux(Context{}, DebianTools(), mkv, out);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  const std::string want = streamHashes(mkv);
  // Makes sure that both streams were really hashed; two empty or partial results would otherwise
  // compare as equal.
  EXPECT_NE(want.find("0,v,SHA256="), std::string::npos) << want;
  EXPECT_NE(want.find("1,a,SHA256="), std::string::npos) << want;
  EXPECT_EQ(streamHashes(out), want);
  const util::Result<Info> info = Inspect(Context{}, DebianTools(), out);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->container, "mov,mp4,m4a,3gp,3g2,mj2");
}

TEST(TranscodeTest, GivesH264HighAndStereoAacWithProgress) {
  testsupport::TempDir dir;
  // HEVC with mono sound: nothing of it can be copied.
  const std::string src = dir.Join("source.mkv");
  Ffmpeg({"-f",
          "lavfi",
          "-i",
          "testsrc=size=640x360:rate=25:duration=3",
          "-f",
          "lavfi",
          "-i",
          "sine=duration=3",
          "-c:v",
          "libx265",
          "-preset",
          "ultrafast",
          "-x265-params",
          "log-level=error",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "libopus",
          "-ac",
          "1",
          src});
  // The overlay is not scaled, so the PNG must have the output's size. At 240 lines the 640x360
  // source gives 640 * 240 / 360 = 426.67, and the output is 426 wide, an even number as yuv420p
  // needs.
  const std::string watermark = dir.Join("wm.png");
  Ffmpeg({"-f", "lavfi", "-i", "color=c=white@0.5:size=426x240,format=rgba", "-frames:v", "1",
          watermark});
  const util::Result<Info> source = Inspect(Context{}, DebianTools(), src);
  ASSERT_TRUE(source.has_value()) << source.error().message();
  // If the source could be used as it is, the checks on codec, size and channels below would say
  // less about the transcode.
  ASSERT_FALSE(CanPassthrough(*source, 240, false));

  struct Case {
    const char* name;
    std::string watermark;
    bool clamped;
    // Empty means not checked: the clamped attempt sends no -profile:v, so the profile is the
    // encoder's own choice.
    std::string want_profile;
  };
  const Case cases[] = {
      {"first attempt", "", false, "High"},
      {"with watermark", watermark, false, "High"},
      {"clamped: the encoder picks the profile", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> progress;
    Options options;
    options.output = dir.Join(std::string("playback/") + c.name + ".mp4");
    options.info = *source;
    options.encoder = "libx264";
    options.max_height = 240;
    options.watermark_png = c.watermark;
    options.clamped = c.clamped;
    // Reports come on the thread that called Transcode, so the vector needs no lock and is
    // complete once the call returns.
    options.on_progress = [&](int p) { progress.push_back(p); };
    const util::Status st = Transcode(Context{}, DebianTools(), src, options);
    ASSERT_TRUE(st.has_value()) << st.error().message();

    const util::Result<Info> out = Inspect(Context{}, DebianTools(), options.output);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->video_codec, "h264");
    if (!c.want_profile.empty()) {
      EXPECT_EQ(out->profile, c.want_profile);
    }
    EXPECT_EQ(out->pix_fmt, "yuv420p");
    EXPECT_EQ(out->width, 426);
    EXPECT_EQ(out->height, 240);
    EXPECT_EQ(out->audio_codec, "aac");
    // The source is mono, so two channels show that "-ac 2" took effect.
    EXPECT_EQ(StreamEntry(options.output, "a:0", "channels"), "2");
    // Audio comes in frames of fixed length and seldom ends exactly with the video, hence the
    // margin of 150 ms.
    EXPECT_NEAR(out->duration_ms, 3000, 150);
    // The playable copy of a phone-style source qualifies for copying next time.
    EXPECT_TRUE(CanPassthrough(*out, 1080, false));

    // How many reports ffmpeg writes depends on its speed; their shape does not.
    ASSERT_FALSE(progress.empty());
    // Strictly rising: a percentage that has not changed must not be reported again.
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
    EXPECT_GE(progress.front(), 0);
    EXPECT_LE(progress.back(), 99);
    EXPECT_GE(progress.back(), 90);  // the last report is about the end
  }
}

// A stop request ends a transcode that would otherwise never finish: ffmpeg
// waits on a FIFO that gets no data.
TEST(TranscodeTest, StopKillsARunningFfmpegAtOnce) {
  testsupport::TempDir dir;
  const std::string fifo = MakeFifo(dir, "stalled.mp4");
  // Held open for writing, so ffmpeg's open succeeds and its read waits.
  const int hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  Options options;
  options.output = dir.Join("out.mp4");
  // Made-up facts will do, since Transcode does not inspect the source and the FIFO never delivers
  // a frame.
  options.info = uhdSource();
  options.encoder = "libx264";
  options.on_progress = [](int) {};
  std::stop_source stop;
  // This and requested_at are written by the canceller thread without a lock, so they may be read
  // only after the join.
  bool seen_running = false;
  Clock::time_point requested_at;
  std::jthread canceller([&] {
    // Waits until ffmpeg is seen running, so that the stop meets a live program and not one yet to
    // be started. After 60 s the stop is requested all the same, because Transcode would otherwise
    // never return; seen_running then fails the test.
    seen_running = WaitUntil(
        [] {
          const auto names = ChildNames();
          return std::find(names.begin(), names.end(), "ffmpeg") != names.end();
        },
        60s);
    // Taken before the request, so the measured time covers the whole of the kill and the return.
    requested_at = Clock::now();
    stop.request_stop();
  });
  const util::Status st = Transcode(Context{stop.get_token()}, DebianTools(), fifo, options);
  const auto returned_at = Clock::now();
  // The destructor's own join would come at the end of the scope, too late for the reads below.
  // The return time is taken first, so that waiting here does not count.
  canceller.join();
  ::close(hold);
  EXPECT_TRUE(seen_running);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(util::ErrorCode::kCancelled));
  EXPECT_TRUE(st.error().message().starts_with("cancelled")) << st.error().message();
  // Generous for a loaded machine; a transcode left to run would never end.
  EXPECT_LT(returned_at - requested_at, 10s);
  EXPECT_TRUE(NoChildren());
}

}  // namespace
}  // namespace video
