// Shared pieces of the video tests: the real programs, clips made with them,
// stand-in programs written as shell scripts, and checks on child processes.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_VIDEO_FIXTURES_H_
#define SYNC_ENGINE_TESTS_SUPPORT_VIDEO_FIXTURES_H_

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "video/inspect.h"
#include "video/tools.h"

namespace video {

inline constexpr char kFfmpeg[] = "/usr/bin/ffmpeg";
inline constexpr char kFfprobe[] = "/usr/bin/ffprobe";

// Shows an Info field by field when a comparison fails.
void PrintTo(const Info& info, std::ostream* os);

// Debian's programs, as scripts/setup-deps installs them.
Tools DebianTools();

// Runs argv to its end without the code under test (fork, exec, read) and
// gives its standard output; records a test failure when it cannot start or
// exits non-zero.
std::string Capture(const std::vector<std::string>& argv);

// Runs ffmpeg with "-hide_banner -nostdin -v error -y" and `args`; records a
// test failure when it fails.
void Ffmpeg(const std::vector<std::string>& args);

// One value of one stream, e.g. StreamEntry(path, "a:0", "channels").
std::string StreamEntry(const std::string& path, const std::string& stream,
                        const std::string& entry);

// A phone-style clip: H.264 High 4:2:0 with mono AAC, coded 320x240 at 30
// frames per second, `seconds` long, rotated -90 degrees for display.
std::string MakePhoneClip(const testsupport::TempDir& dir, std::string_view name, int seconds);

// Writes an executable /bin/sh script with `body` after the "#!/bin/sh" line.
std::string WriteScript(const testsupport::TempDir& dir, std::string_view name,
                        std::string_view body);

// Makes a FIFO; a process that keeps it open for reading shows it is alive.
std::string MakeFifo(const testsupport::TempDir& dir, std::string_view name);
// True while some process has the FIFO at `path` open for reading.
bool FifoHasReader(const std::string& path);

// Asks `condition` every 20 ms until it holds or `limit` has passed.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The names of this process's running children ("ffmpeg", "sh").
std::vector<std::string> ChildNames();

// True when this process has no child left, ended or running.
bool NoChildren();

}  // namespace video

#endif  // SYNC_ENGINE_TESTS_SUPPORT_VIDEO_FIXTURES_H_
