#include "support/video/fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace video {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in Info's
// namespace.
void PrintTo(const Info& i, std::ostream* os) {
  *os << "{duration_ms " << i.duration_ms << ", " << i.width << "x" << i.height << ", video "
      << i.video_codec << " profile \"" << i.profile << "\" " << i.pix_fmt << " @" << i.frame_rate
      << ", audio \"" << i.audio_codec << "\", container \"" << i.container << "\", rotation "
      << i.rotation << ", captured "
      << (i.captured_at ? util::FormatCaptureTime(*i.captured_at) : std::string("none")) << "}";
}

Tools DebianTools() { return Tools{kFfmpeg, kFfprobe}; }

// argv[0] must be a path, since execv does not search PATH. Standard error is not captured and
// goes where the test's own goes.
std::string Capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return "";
  }
  // Built before the fork: in a child of a multi-threaded process, allocating could wait forever
  // on a lock another thread held.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return "";
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to end of file before waiting, because a child that fills the pipe would block and never
  // exit. End of file arrives only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal counts as failure too, and so does a failed exec, which shows up as exit
  // code 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    ADD_FAILURE() << "failed: " << line;
  }
  return out;
}

void Ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kFfmpeg, "-hide_banner", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  Capture(argv);
}

std::string StreamEntry(const std::string& path, const std::string& stream,
                        const std::string& entry) {
  // The format options drop the section wrapper and the key, so a two-channel stream prints just
  // "2" and a newline, which is then stripped.
  std::string out = Capture({kFfprobe, "-v", "error", "-select_streams", stream, "-show_entries",
                             "stream=" + entry, "-of", "default=nw=1:nk=1", path});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string MakePhoneClip(const testsupport::TempDir& dir, std::string_view name, int seconds) {
  // The intermediate file stays in `dir`: for "one.mp4" it is "one.mp4.unrotated.mp4".
  const std::string plain = dir.Join(std::string(name) + ".unrotated.mp4");
  const std::string out = dir.Join(name);
  const std::string d = std::to_string(seconds);
  Ffmpeg({"-f",         "lavfi",   "-i",        "testsrc=size=320x240:rate=30:duration=" + d,
          "-f",         "lavfi",   "-i",        "sine=frequency=440:duration=" + d,
          "-c:v",       "libx264", "-preset",   "veryfast",
          "-profile:v", "high",    "-pix_fmt",  "yuv420p",
          "-c:a",       "aac",     "-shortest", plain});
  // Phones record the sensor's landscape picture and mark it for turning;
  // this ffmpeg writes that mark (a display matrix) from the rotate tag when
  // copying, and ffprobe reads it back as -90.
  Ffmpeg({"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=270", out});
  return out;
}

std::string WriteScript(const testsupport::TempDir& dir, std::string_view name,
                        std::string_view body) {
  const std::string path = dir.WriteFile(name, "#!/bin/sh\n" + std::string(body) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::string MakeFifo(const testsupport::TempDir& dir, std::string_view name) {
  const std::string path = dir.Join(name);
  if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
  return path;
}

// The probe is briefly a writer itself: a reader blocked in open wakes up, and reads end of file
// after the close if there is no other writer. A missing path also gives false.
bool FifoHasReader(const std::string& path) {
  // Opening a FIFO for writing without blocking fails with ENXIO exactly
  // when nobody has it open for reading.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The condition is tested before the clock, so it is asked at least once even with a zero limit,
// and once more after the last sleep. With 50 ms, a quick condition is asked at about 0, 20, 40
// and 60 ms.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> ChildNames() {
  std::vector<std::string> names;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ..."; comm may hold spaces, so read from the last ')'.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    // For "42 (a) b) S 7" the name is "a) b", the state S and the parent 7. Zombies are left out,
    // as they have ended and only wait to be reaped.
    if (ppid == self && state != "Z") names.push_back(line.substr(open + 1, close - open - 1));
  }
  return names;
}

// WNOWAIT leaves an ended child unreaped, so the code under test can still collect it. Unlike in
// ChildNames, a zombie counts here: waitid fails with ECHILD only when there is no child to wait
// for.
bool NoChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

}  // namespace video
