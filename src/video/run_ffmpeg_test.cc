/*
 * Checks the joining of the last lines on plain strings, then whole runs against small shell
 * scripts that take ffmpeg's place. The scripts fix the output and exit status, so error texts,
 * percentages and passed arguments can be compared exactly. The last test stops a run from within
 * its own progress callback.
 */
#include "video/run_ffmpeg.h"

#include <gtest/gtest.h>

#include "support/video/fixtures.h"

namespace video {
namespace {

TEST(LastLinesTest, KeepsTheLastNJoined) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"one\ntwo\nthree\nfour\nfive", 3, "three | four | five"},
      {"one\ntwo", 3, "one | two"},
      {"only", 3, "only"},
      {"", 3, ""},
      {"a\n\nb", 3, "a |  | b"},  // empty pieces count
      {"a\nb\n", 2, "b | "},      // so does the one after a final newline
      {"a\nb", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lastLines(c.text, c.n), c.want) << c.text;
}

// A stand-in for ffmpeg: writes its arguments one a line to <dir>/args,
// a progress report to standard output and `stderr_lines` to standard error,
// and exits with `status`.
std::string fakeFfmpeg(const testsupport::TempDir& dir, std::string_view stderr_lines, int status) {
  // The shell's printf repeats its format for each argument, which puts one on each line.
  // `stderr_lines` is itself a printf format inside single quotes: its \n and \t are written as
  // escapes and turned into real characters by the script, and it must hold no single quote or
  // stray percent sign.
  return WriteScript(dir, "ffmpeg",
                     "printf '%s\\n' \"$@\" > '" + dir.Join("args") +
                         "'\n"
                         "printf 'out_time_us=1000000\\nprogress=continue\\n'\n"
                         "printf 'out_time_us=3000000\\nprogress=end\\n'\n"
                         "printf '" +
                         std::string(stderr_lines) +
                         "' >&2\n"
                         "exit " +
                         std::to_string(status));
}

TEST(RunFfmpegTest, ErrorTextFromTheRunFailureAndTheLastErrorLines) {
  struct Case {
    const char* name;
    std::string stderr_lines;
    int status;
    std::string want;  // empty: success
  };
  // In the second case trimming leaves "first\nsecond", just two pieces, so both are kept. Without
  // it the blank lines at the end would take up places among the last three.
  const Case cases[] = {
      {"five lines, last three kept", "one\\ntwo\\nthree\\nfour\\nfive\\n", 1,
       "exit status 1: three | four | five"},
      {"surrounding white space trimmed first", "\\n  first\\nsecond  \\n\\n", 2,
       "exit status 2: first | second"},
      {"nothing on standard error", "", 3, "exit status 3"},
      {"only white space", " \\n\\t\\n", 4, "exit status 4"},
      {"error lines of a success are no error", "warning\\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // Duration 0 and no operation leave the scanner out, so the outcome depends on the exit status
    // and standard error alone.
    const util::Status st =
        runFfmpeg(Context{}, fakeFfmpeg(dir, c.stderr_lines, c.status), {"-i", "in"}, 0, nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(RunFfmpegTest, StartFailureUnchanged) {
  // With a duration and an operation the scanner exists, and its Finish runs although no output
  // ever came.
  const util::Status st =
      runFfmpeg(Context{}, "/nonexistent/ffmpeg", {"-version"}, 1000, [](int) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "start /nonexistent/ffmpeg: No such file or directory");
}

TEST(RunFfmpegTest, ProgressArgumentsOnlyWithOperationAndDuration) {
  testsupport::TempDir dir;
  const std::string ffmpeg = fakeFfmpeg(dir, "", 0);
  struct Case {
    const char* name;
    int64_t duration_ms;
    bool with_operation;
    std::vector<int> want_progress;
  };
  // Of 4000 ms, the script's 1000 ms and 3000 ms give 25 and 75. It prints them whatever arguments
  // it gets, so the empty lists show that the output was not scanned.
  const Case cases[] = {
      {"both", 4000, true, {25, 75}},
      {"no duration", 0, true, {}},
      {"no operation", 4000, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> seen;
    // Left empty, this tests as false in runFfmpeg, just as nullptr does.
    std::function<void(int)> op;
    if (c.with_operation) op = [&](int p) { seen.push_back(p); };
    ASSERT_TRUE(runFfmpeg(Context{}, ffmpeg, {"-i", "in"}, c.duration_ms, op).has_value());
    EXPECT_EQ(seen, c.want_progress);
    // Each run overwrites the args file, so it must be read before the next case starts.
    EXPECT_EQ(testsupport::ReadFile(dir.Join("args")),
              c.want_progress.empty() ? "-i\nin\n" : "-progress\npipe:1\n-nostats\n-i\nin\n");
  }
}

TEST(RunFfmpegTest, CancellationKeepsItsCodeAndTheErrorLines) {
  testsupport::TempDir dir;
  // exec turns the shell itself into sleep instead of starting a child, and the long sleep means
  // the run ends by the stop request, not by itself.
  const std::string ffmpeg =
      WriteScript(dir, "ffmpeg", "echo 'Press q' >&2; echo 'out_time_us=1000000'; exec sleep 1000");
  std::stop_source stop;
  // Stop as soon as the first progress arrives: ffmpeg is surely running,
  // and its error line, written before, is in the pipe.
  const util::Status st =
      runFfmpeg(Context{stop.get_token()}, ffmpeg, {}, 10000, [&](int) { stop.request_stop(); });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(util::ErrorCode::kCancelled));
  EXPECT_EQ(st.error().message(), "cancelled: Press q");
  EXPECT_TRUE(NoChildren());
}

}  // namespace
}  // namespace video
