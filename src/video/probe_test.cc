/*
 * Checks how ffmpeg's listings are read and how Probe turns four runs into capabilities or an
 * error. The text helpers and the encoder tables are tested directly. Probe runs first against the
 * installed Debian tools, then against shell scripts that answer, fail or hang on demand, which
 * lets macOS results be checked on another system. The last test waits out a full 10 second limit,
 * so it is slow by design.
 */
#include "video/probe.h"

#include <gtest/gtest.h>

#include "support/video/fixtures.h"

namespace video {
namespace {

using namespace std::chrono_literals;

TEST(HasComponentTest, WholeFieldsOnlyLetterCaseIncluded) {
  // Laid out like ffmpeg's own listing, with flags, name and description, and with one tab to show
  // that columns may be separated by more than spaces.
  const std::string listing =
      "Encoders:\n"
      " V..... = Video\n"
      " ------\n"
      " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC (codec h264)\n"
      " V....D h264_videotoolbox    VideoToolbox H.264 Encoder (codec h264)\n"
      " V....D hevc_nvenc\tNVIDIA NVENC hevc encoder (codec hevc)\n";
  struct Case {
    const char* name;
    std::string_view want_name;
    bool want;
  };
  // Fields are not told apart by column, so a word of the description such as "VideoToolbox" is
  // found too. "videotoolbox" is not: it appears only as the tail of h264_videotoolbox, and the
  // description spells it with capitals.
  const Case cases[] = {
      {"name between flags and description", "h264_videotoolbox", true},
      {"first of several", "libx264", true},
      {"separated by a tab", "hevc_nvenc", true},
      {"only the start of a longer word", "h264_video", false},
      {"only the end of a longer word", "videotoolbox", false},
      {"letter case differs", "LIBX264", false},
      {"not listed", "h264_qsv", false},
      {"a word of a description counts too", "VideoToolbox", true},
      {"empty name", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasComponent(listing, c.want_name), c.want);
  }
  EXPECT_FALSE(hasComponent("", "libx264"));
}

TEST(FirstLineTest, BeforeTheFirstNewlineTrimmed) {
  // Only "\n" ends the line; the "\r" before it goes with the trimming. A text that starts with a
  // newline has an empty first line, and the search does not move on to the second.
  const std::pair<const char*, const char*> cases[] = {
      {"ffmpeg version 5.1.9 Copyright\nbuilt with gcc\n", "ffmpeg version 5.1.9 Copyright"},
      {"  padded \t\r\nnext", "padded"},
      {"no newline ", "no newline"},
      {"\nsecond", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(firstLine(text), want) << text;
}

TEST(H264EncodersTest, TablePerSystem) {
  // Copies the span into a vector because std::span has no equality operator.
  auto names = [](std::string_view os) {
    const auto span = h264Encoders(os);
    return std::vector<std::string_view>(span.begin(), span.end());
  };
  EXPECT_EQ(names("darwin"), (std::vector<std::string_view>{"h264_videotoolbox"}));
  EXPECT_EQ(names("windows"),
            (std::vector<std::string_view>{"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"}));
  // Software first on Linux: the hardware encoders are listed by Debian's
  // ffmpeg even where the hardware is missing.
  EXPECT_EQ(names("linux"), (std::vector<std::string_view>{"libx264"}));
  EXPECT_TRUE(names("freebsd").empty());
  // The lookup is by exact name, so a capital letter makes the system unknown.
  EXPECT_TRUE(names("Linux").empty());
}

TEST(ProbeTest, DebianFfmpeg) {
  Capabilities caps;
  const util::Status st = Probe(Context{}, DebianTools(), "linux", &caps);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(caps.version.starts_with("ffmpeg version ")) << caps.version;
  EXPECT_EQ(caps.encoder, "libx264");
  EXPECT_EQ(caps.hwaccel, "");  // Debian's list has vaapi, vdpau and others, never videotoolbox

  // Without an entry for the system the probe fails but keeps the version.
  Capabilities other;
  // The tools work but the table for this name is empty, so the probe gets through its three
  // required runs and fails only at the choice of encoder.
  const util::Status none = Probe(Context{}, DebianTools(), "plan9", &other);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "video: no usable H.264 encoder on this platform");
  EXPECT_EQ(other, (Capabilities{caps.version, "", ""}));
}

// Stand-ins answer each of the four questions as a case prescribes.
TEST(ProbeTest, FourRunsAndWhatEachFailureMeans) {
  testsupport::TempDir dir;
  // $2 is the question: -version, -encoders or -hwaccels.
  auto ffmpeg = [&](const std::string& name, const std::string& encoders,
                    const std::string& hwaccels) {
    // The question is the second argument because run is called with -hide_banner first.
    // `encoders` and `hwaccels` are pasted in as shell commands, so they can also write to
    // standard error or exit with a status. The version line has spaces around it and a second
    // line after it, to show that Probe trims it and keeps the first line only.
    return WriteScript(dir, name,
                       "case \"$2\" in\n"
                       "  -version) echo ' ffmpeg version 9.9 '; echo 'built with cc' ;;\n"
                       "  -encoders) " +
                           encoders +
                           " ;;\n"
                           "  -hwaccels) " +
                           hwaccels +
                           " ;;\n"
                           "esac");
  };
  const std::string vt_listing = "echo ' V....D h264_videotoolbox VideoToolbox H.264 Encoder'";
  const std::string good = ffmpeg("good", vt_listing, "printf 'Methods:\\nvideotoolbox\\n'");
  const std::string no_vt = ffmpeg("no-vt", vt_listing, "echo 'Methods:'; echo vaapi");
  // Written to standard error: run reads both streams as one.
  const std::string vt_on_stderr =
      ffmpeg("vt-stderr", vt_listing, "echo 'Methods: videotoolbox' >&2");
  // Prints the wanted word and then fails, to show that the output of a failed run is not used.
  const std::string hwaccels_fail = ffmpeg("hw-fail", vt_listing, "echo videotoolbox; exit 1");
  // The last argument can stay empty, since the probe ends before it asks for hardware decoders.
  const std::string encoders_fail =
      ffmpeg("enc-fail", "echo 'Unrecognized option' >&2; exit 2", "");
  // The listed name merely begins with the wanted one, so it must not be chosen.
  const std::string vt_prefix_only =
      ffmpeg("prefix", "echo ' V....D h264_videotoolbox_beta x'", "echo videotoolbox");
  const std::string version_fails = WriteScript(dir, "version-fails", "exit 1");
  // With exec the sleep takes the shell's place, so killing the child leaves nothing running.
  const std::string hangs = WriteScript(dir, "hangs", "exec sleep 1000");
  const std::string probe_ok = WriteScript(dir, "ffprobe", "echo 'ffprobe version 9.9'");
  const std::string probe_fails = WriteScript(dir, "ffprobe-fails", "exit 4");

  struct Case {
    const char* name;
    Tools tools;
    Clock::duration timeout;  // 0: none
    std::string want_error;   // empty: success
    Capabilities want;
  };
  // The expected capabilities are version, encoder and hwaccel, in that order. Among the failures
  // only the missing encoder keeps a version; the others expect an empty value.
  const Case cases[] = {
      {"all good",
       {good, probe_ok},
       {},
       "",
       {"ffmpeg version 9.9", "h264_videotoolbox", "videotoolbox"}},
      {"no videotoolbox decoding",
       {no_vt, probe_ok},
       {},
       "",
       {"ffmpeg version 9.9", "h264_videotoolbox", ""}},
      {"hwaccel listing on standard error",
       {vt_on_stderr, probe_ok},
       {},
       "",
       {"ffmpeg version 9.9", "h264_videotoolbox", "videotoolbox"}},
      {"hwaccel listing fails: no error, no hwaccel",
       {hwaccels_fail, probe_ok},
       {},
       "",
       {"ffmpeg version 9.9", "h264_videotoolbox", ""}},
      {"encoder only as a prefix",
       {vt_prefix_only, probe_ok},
       {},
       "video: no usable H.264 encoder on this platform",
       {"ffmpeg version 9.9", "", ""}},
      {"encoder listing fails",
       {encoders_fail, probe_ok},
       {},
       "video: ffmpeg -encoders failed: exit status 2",
       {}},
      {"ffprobe version fails",
       {good, probe_fails},
       {},
       "video: ffprobe -version failed: exit status 4",
       {}},
      {"ffmpeg version fails",
       {version_fails, probe_ok},
       {},
       "video: ffmpeg -version failed: exit status 1",
       {}},
      {"ffmpeg missing",
       {"/nonexistent/ffmpeg", probe_ok},
       {},
       "video: ffmpeg -version failed: start /nonexistent/ffmpeg: No such file or directory",
       {}},
      {"not configured", {"", probe_ok}, {}, "video: ffmpeg/ffprobe not configured", {}},
      // The caller's deadline when sooner than the 10 s of each run.
      {"ffmpeg hangs",
       {hangs, probe_ok},
       1s,
       "video: ffmpeg -version failed: deadline exceeded",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with leftovers in each field, so that an error path that forgot to clear *caps would
    // show.
    Capabilities caps{"stale", "stale", "stale"};
    const auto start = Clock::now();
    const Context ctx = c.timeout > 0s ? Context{}.WithTimeout(c.timeout) : Context{};
    // The system is given by name, so the VideoToolbox entry is tried wherever the test runs.
    const util::Status st = Probe(ctx, c.tools, "darwin", &caps);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    // Checked after failures as well as successes, because what *caps holds after an error is part
    // of the contract.
    EXPECT_EQ(caps, c.want);
    // Stays under the 10 s limit of a single run, so the hanging case passes only if the caller's
    // 1 s deadline stopped it.
    EXPECT_LT(Clock::now() - start, 9s);
  }
  EXPECT_TRUE(NoChildren());
}

// Each run has a 10 s deadline of its own, even when the caller has none.
TEST(ProbeTest, HangingToolIsKilledAtItsOwnDeadline) {
  testsupport::TempDir dir;
  const std::string hangs = WriteScript(dir, "ffprobe", "exec sleep 1000");
  Capabilities caps;
  const auto start = Clock::now();
  // The real ffmpeg answers the first question, so the hang is met in the second run, and the
  // error must name ffprobe.
  const util::Status st = Probe(Context{}, Tools{kFfmpeg, hangs}, "linux", &caps);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "video: ffprobe -version failed: deadline exceeded");
  // At least 10 s shows that the run was not cut short. The upper bound leaves room for a slow
  // machine, yet is far below the 1000 s the script would sleep.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 40s);
  EXPECT_TRUE(NoChildren());
}

}  // namespace
}  // namespace video
