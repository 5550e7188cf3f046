// A program started with pipes on its standard streams, for process-level tests.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define SYNC_ENGINE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// Output of one stream, collected by a background thread.
class StreamCollector {
 public:
  // With `held`, nothing is read until Release: the writer's end fills up
  // and its writes wait, as they do for a reader that does not keep up.
  explicit StreamCollector(int fd, bool held = false);
  ~StreamCollector();

  // Starts (or goes on) reading.
  void Release();

  // Next whole line (without its LF), or nullopt after `timeout` or at end of
  // stream with no complete line left.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything up to end of stream (bounded by `timeout`), lines not yet read included.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // Everything received so far, whether read or not.
  std::string Received() const;

 private:
  void Run();

  int fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t consumed_ = 0;
  bool eof_ = false;
  bool held_;
  std::jthread thread_;
};

class ChildProcess {
 public:
  struct Options {
    std::string stdin_path;  // standard input from this file instead of a pipe
    std::string cwd;         // working directory; the test's own when empty
    // Standard output left unread until out().Release(), through a pipe of
    // the smallest size, so a few lines fill it.
    bool hold_stdout = false;
  };

  // Starts argv[0] (a path) with the given arguments. Throws on failure.
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes raw bytes / one line plus LF to the child's standard input.
  bool Write(std::string_view data);
  bool WriteLine(std::string_view line) { return Write(std::string(line) + "\n"); }
  void CloseStdin();

  StreamCollector& out() { return *stdout_; }
  StreamCollector& err() { return *stderr_; }

  void Signal(int signo);
  // Exit status, 128+signal when killed, or nullopt when still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::unique_ptr<StreamCollector> stdout_;
  std::unique_ptr<StreamCollector> stderr_;
};

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_CHILD_PROCESS_H_
