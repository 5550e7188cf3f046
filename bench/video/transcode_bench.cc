// What the video package costs on top of ffmpeg, and how fast libx264 is.
//
//   video_bench [seconds]        (default 30)
//
// Makes a phone-like 1080p30 clip of the given length (H.264 High, stereo
// AAC, mild sensor noise) with ffmpeg's lavfi sources, then reports:
//   1. whether Inspect + CanPassthrough choose a remux for it, and the remux time;
//   2. Transcode against the same argument vector started by hand (posix_spawn,
//      output to /dev/null), taking turns, three runs each: wall and CPU time;
//   3. libx264 speed on one core (this process and its children pinned to
//      CPU 0) at 1080p and 720p, as a multiple of real time.
// Run it under `nice` on a quiet machine; wall-clock figures count waiting
// for a core too.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "video/convert.h"
#include "video/inspect.h"
#include "video/plan.h"
#include "video/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const video::Tools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

struct Timing {
  double wall_s = 0;
  double cpu_s = 0;       // user + system of the children that ended meanwhile
  double self_cpu_s = 0;  // user + system of this process: the pipes and the poll loop
};

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

template <class F>
Timing timed(F&& f) {
  const double children0 = cpuSeconds(RUSAGE_CHILDREN);
  const double self0 = cpuSeconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  f();
  return {std::chrono::duration<double>(Clock::now() - t0).count(),
          cpuSeconds(RUSAGE_CHILDREN) - children0, cpuSeconds(RUSAGE_SELF) - self0};
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "video_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(const util::Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error().message());
}

// ffmpeg as someone would start it from a terminal, minus the terminal:
// every stream on /dev/null, waited for.
void runDirect(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("spawn ffmpeg failed");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("direct ffmpeg failed");
}

void makeClip(const std::string& path, int seconds) {
  const std::string d = std::to_string(seconds);
  const video::ProcessResult r =
      video::RunProcess(video::Context{},
                        {kTools.ffmpeg_path,
                         "-hide_banner",
                         "-nostdin",
                         "-y",
                         "-v",
                         "error",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc2=size=1920x1080:rate=30:duration=" + d + ",noise=alls=8:allf=t+u",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=frequency=440:duration=" + d,
                         "-c:v",
                         "libx264",
                         "-preset",
                         "veryfast",
                         "-profile:v",
                         "high",
                         "-pix_fmt",
                         "yuv420p",
                         "-b:v",
                         "16M",
                         "-c:a",
                         "aac",
                         "-ac",
                         "2",
                         "-b:a",
                         "192k",
                         path},
                        video::ProcessOptions{.collect_err = true});
  if (!r.status) die("making the clip: " + r.status.error().message() + " " + r.err);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures as they come, also into a file
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const fs::path dir = fs::temp_directory_path() / "video-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string clip = (dir / "phone.mp4").string();

  std::printf("making a %d s 1080p30 clip...\n", seconds);
  makeClip(clip, seconds);
  const util::Result<video::Info> info = video::Inspect(video::Context{}, kTools, clip);
  if (!info) die("inspect: " + info.error().message());
  std::printf("source: %s %s %s %lldx%lld @%.2f, audio %s, %lld ms\n", info->container.c_str(),
              info->video_codec.c_str(), info->profile.c_str(), static_cast<long long>(info->width),
              static_cast<long long>(info->height), info->frame_rate, info->audio_codec.c_str(),
              static_cast<long long>(info->duration_ms));

  // 1. The usual phone clip is copied, not re-encoded.
  const bool remux = video::CanPassthrough(*info, 0, false);
  const Timing remux_time = timed([&] {
    check(video::Remux(video::Context{}, kTools, clip, (dir / "remux.mp4").string()), "remux");
  });
  std::printf("\n1. remux chosen for H.264 High + AAC at 1080 lines: %s (remux took %.2f s)\n",
              remux ? "yes" : "NO", remux_time.wall_s);

  // 2. Transcode against the same arguments started by hand.
  video::Options options;
  options.output = (dir / "transcode.mp4").string();
  options.info = *info;
  options.encoder = "libx264";
  int last_progress = -1;
  options.on_progress = [&](int p) { last_progress = p; };
  std::vector<std::string> direct{kTools.ffmpeg_path, "-progress", "pipe:1", "-nostats"};
  const std::vector<std::string> args = video::transcodeArgs(clip, options);
  direct.insert(direct.end(), args.begin(), args.end());
  direct.back() = (dir / "direct.mp4").string();

  constexpr int kRuns = 3;
  std::vector<double> engine_wall, direct_wall, engine_cpu, direct_cpu;
  for (int i = 0; i < kRuns; ++i) {
    // Alternating which goes first spreads drifts of the machine's load
    // and clock over both.
    Timing d, e;
    auto run_direct = [&] { d = timed([&] { runDirect(direct); }); };
    auto run_engine = [&] {
      e = timed(
          [&] { check(video::Transcode(video::Context{}, kTools, clip, options), "transcode"); });
    };
    if (i % 2 == 0) {
      run_direct();
      run_engine();
    } else {
      run_engine();
      run_direct();
    }
    std::printf(
        "   run %d: direct %.2f s wall %.2f s cpu | Transcode %.2f s wall %.2f s cpu,"
        " own %.3f s cpu (last progress %d)\n",
        i + 1, d.wall_s, d.cpu_s, e.wall_s, e.cpu_s, e.self_cpu_s, last_progress);
    direct_wall.push_back(d.wall_s);
    direct_cpu.push_back(d.cpu_s);
    engine_wall.push_back(e.wall_s);
    engine_cpu.push_back(e.cpu_s);
  }
  std::printf(
      "2. 1080p transcode, median of %d: Transcode %.2f s, direct %.2f s: wall ratio "
      "%.3f, cpu ratio %.3f\n",
      kRuns, median(engine_wall), median(direct_wall), median(engine_wall) / median(direct_wall),
      median(engine_cpu) / median(direct_cpu));

  // 3. libx264 on one core.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) die("cannot pin to CPU 0");
  const double media_s = static_cast<double>(info->duration_ms) / 1000;
  std::printf("\n3. libx264 on one core (CPU 0), default preset, target bit rate:\n");
  for (const int64_t height : {1080, 720}) {
    video::Options o = options;
    o.max_height = height;
    o.output = (dir / ("onecore" + std::to_string(height) + ".mp4")).string();
    const video::Size size = video::OutputSize(*info, height);
    const Timing t =
        timed([&] { check(video::Transcode(video::Context{}, kTools, clip, o), "transcode"); });
    // On a shared machine the wall time also counts waiting for the core;
    // the CPU time is what one core of one's own would take.
    std::printf(
        "   %lldx%lld: %.1f s of video in %.2f s wall = %.2fx real time; %.2f s cpu = "
        "%.2fx real time per core-second\n",
        static_cast<long long>(size.width), static_cast<long long>(size.height), media_s, t.wall_s,
        media_s / t.wall_s, t.cpu_s, media_s / t.cpu_s);
  }
  fs::remove_all(dir);
  return 0;
}
