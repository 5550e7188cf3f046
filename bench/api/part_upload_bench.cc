// Multipart part uploads through api::Client against one
// `curl --parallel --parallel-max 8` sending the same parts to the same
// loopback sink. Reports both throughputs, the time ratio and each side's
// CPU time (the sink runs in its own process).
//
// usage: api_part_upload_bench [--parts N] [--part-mib M] [--in-flight K]
//                              [--rounds R] [--curl PATH] [--max-ratio X]
// Exits 1 when the best client time exceeds max-ratio times the best curl time.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "upload_sink.h"

// Handed to posix_spawnp in RunCurl, so curl inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall time and the uploader's own CPU time (user + system).
struct Timing {
  double wall = 0;
  double cpu = 0;
};

// A timeval keeps whole seconds and microseconds apart: 1 s and 500000 us become 1.5.
double CpuSeconds(const rusage& ru) {
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// RUSAGE_SELF sums all threads of this process, so the difference between two calls covers the
// slot threads. Child processes are not in it, which keeps curl and the sink out of the client's
// figure.
double SelfCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return CpuSeconds(ru);
}

// The defaults send 64 parts of 16 MiB, 1 GiB per run. in_flight sets both the number of client
// slots and curl's parallel limit, so the two sides compete on equal terms.
struct Settings {
  int parts = 64;
  int64_t part_mib = 16;
  int in_flight = 8;
  int rounds = 5;
  std::string curl = "curl";
  double max_ratio = 1.5;
};

// One reusable buffer per transfer slot: a part is read into it with a
// positional read and handed to the client without another copy.
Timing RunClient(const Settings& s, const std::vector<std::string>& files, const std::string& base) {
  auto client = api::NewClient(base, "bench-token");
  const size_t part_bytes = static_cast<size_t>(s.part_mib) << 20;
  // `next` is the work queue shared by the slots. Each post-increment hands out one index, so no
  // part is sent twice and a slower slot simply takes fewer parts.
  std::atomic<int> next{0}, failures{0};
  const double cpu_start = SelfCpu();
  const auto start = Clock::now();
  {
    // The vector must end with this block: the jthread destructors join there, so the clock below
    // is read after the last slot has finished. Buffer allocation and file reads fall within the
    // measured time.
    std::vector<std::jthread> slots;
    for (int k = 0; k < s.in_flight; ++k) {
      slots.emplace_back([&] {
        std::string buffer(part_bytes, '\0');
        for (int i = next++; i < s.parts; i = next++) {
          const int fd = ::open(files[static_cast<size_t>(i)].c_str(), O_RDONLY | O_CLOEXEC);
          size_t got = 0;
          // pread may return less than asked, so reading goes on at offset `got` until the part is
          // full. A failed open skips the loop and leaves `got` at 0.
          while (fd >= 0 && got < part_bytes) {
            const ssize_t n = ::pread(fd, buffer.data() + got, part_bytes - got, static_cast<off_t>(got));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          if (fd >= 0) ::close(fd);
          // Part numbers in the URL start at 1, so index 0 goes to /part/1, the same address the
          // curl config uses.
          auto etag = client->PutOriginalPart({}, base + "/part/" + std::to_string(i + 1),
                                              std::string_view(buffer.data(), got));
          // A short read counts as a failure even when the upload is accepted, since a run that
          // moved fewer bytes would look too fast.
          if (got != part_bytes || !etag || etag->empty()) ++failures;
        }
      });
    }
  }
  const Timing t{std::chrono::duration<double>(Clock::now() - start).count(), SelfCpu() - cpu_start};
  // Exit code 2 means a run could not be measured, as opposed to 1 for a ratio over the limit.
  if (failures > 0) {
    std::fprintf(stderr, "client: %d parts failed\n", failures.load());
    std::exit(2);
  }
  return t;
}

Timing RunCurl(const Settings& s, const std::string& config) {
  // -f turns an HTTP error status into a failing exit, which is checked below. -K names the config
  // file that lists the parts.
  std::vector<std::string> args = {s.curl, "--parallel", "--parallel-max", std::to_string(s.in_flight),
                                   "-s", "-S", "-f", "--no-progress-meter", "-K", config};
  // These pointers lead into the strings of `args`, which must therefore stay unchanged until the
  // spawn. The null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Started before the spawn, so curl's wall time includes process start, reading the config and
  // exit.
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", s.curl.c_str());
    std::exit(2);
  }
  int status = 0;
  // wait4 fills in the usage of this one child, so no earlier curl run or the sink leaks into the
  // CPU figure.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const Timing t{std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds(ru)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", status);
    std::exit(2);
  }
  return t;
}

// Runs the sink in a child process, so the uploaders' CPU time is their own.
// Gives its port; the child ends when `*keep_alive` (a pipe) is closed.
int StartSinkProcess(int* keep_alive, pid_t* child) {
  // One pipe carries the port to the parent. The other carries no data: its closing is the signal
  // to stop.
  int port_pipe[2], alive_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(alive_pipe) != 0) std::exit(2);
  *child = ::fork();
  if (*child == 0) {
    ::close(port_pipe[0]);
    ::close(alive_pipe[1]);
    {
      // The sink lives in an inner block so that its destructor runs before _exit, which would
      // skip it. _exit also leaves alone the stdio buffers and exit handlers inherited from the
      // parent.
      bench::UploadSink sink;
      const int port = sink.port();
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(2);
      char c;
      // The parent never writes here, so read blocks until the write end is closed. The kernel
      // also closes it when the parent dies, so the sink does not outlive it.
      while (::read(alive_pipe[0], &c, 1) > 0) {
      }
      std::fprintf(stderr, "sink received %.2f GB\n", static_cast<double>(sink.bytes()) / 1e9);
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(alive_pipe[0]);
  int port = 0;
  // Blocks until the sink is listening. Because the parent has closed its own write end, a child
  // that dies early gives end of file here instead of a hang.
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) std::exit(2);
  ::close(port_pipe[0]);
  *keep_alive = alive_pipe[1];
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  int sink_alive = -1;
  pid_t sink_pid = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--parts") s.parts = std::stoi(v);
    else if (a == "--part-mib") s.part_mib = std::stoll(v);
    else if (a == "--in-flight") s.in_flight = std::stoi(v);
    else if (a == "--rounds") s.rounds = std::stoi(v);
    else if (a == "--curl") s.curl = v;
    else if (a == "--max-ratio") s.max_ratio = std::stod(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  // The parts as files, so curl can upload the very same bytes.
  std::string tmpl = (fs::temp_directory_path() / "api-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real directory name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  const fs::path dir = tmpl;
  const size_t part_bytes = static_cast<size_t>(s.part_mib) << 20;
  std::string data(part_bytes, '\0');
  // The fixed seed gives the same bytes every time the bench is run.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t x = rng();
    std::memcpy(data.data() + i, &x, 8);
  }
  // Forked before any slot thread starts, because fork copies only the calling thread.
  const int sink_port = StartSinkProcess(&sink_alive, &sink_pid);
  const std::string base = "http://127.0.0.1:" + std::to_string(sink_port);
  std::vector<std::string> files;
  const fs::path config = dir / "curl.cfg";
  std::ofstream cfg(config);
  // The empty Expect header stops curl from sending its own and waiting for a 100 Continue before
  // each body.
  cfg << "header = \"Content-Type: application/octet-stream\"\nheader = \"Expect:\"\n";
  for (int i = 0; i < s.parts; ++i) {
    const fs::path f = dir / ("part-" + std::to_string(i + 1));
    std::memcpy(data.data(), &i, sizeof i);  // no two parts alike
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before anything reads it.
    std::ofstream(f, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    files.push_back(f.string());
    // curl pairs these by position: the nth upload-file goes to the nth url, and its reply to the
    // nth output.
    cfg << "upload-file = \"" << f.string() << "\"\nurl = \"" << base << "/part/" << (i + 1)
        << "\"\noutput = \"/dev/null\"\n";
  }
  // Flushes the config; curl would otherwise read a truncated list.
  cfg.close();

  // Decimal gigabytes: 64 parts of 16777216 bytes give 1.07.
  const double total_gb = static_cast<double>(part_bytes) * s.parts / 1e9;
  std::printf("%d parts of %lld MiB, %d in flight, loopback sink\n", s.parts,
              static_cast<long long>(s.part_mib), s.in_flight);
  std::printf("%-6s %10s %8s %8s   %10s %8s %8s\n", "round", "client s", "GB/s", "cpu s", "curl s", "GB/s",
              "cpu s");
  std::vector<Timing> client_runs, curl_runs;
  RunClient(s, files, base);  // warm the page cache and the connection pool
  for (int r = 1; r <= s.rounds; ++r) {
    // Alternate the order so neither side always runs on a warmer machine.
    Timing c, k;
    if (r % 2 == 1) {
      c = RunClient(s, files, base);
      k = RunCurl(s, config.string());
    } else {
      k = RunCurl(s, config.string());
      c = RunClient(s, files, base);
    }
    client_runs.push_back(c);
    curl_runs.push_back(k);
    std::printf("%-6d %10.3f %8.2f %8.3f   %10.3f %8.2f %8.3f\n", r, c.wall, total_gb / c.wall, c.cpu,
                k.wall, total_gb / k.wall, k.cpu);
  }
  auto best = [](const std::vector<Timing>& v, double Timing::*field) {
    double b = 1e18;
    for (const Timing& t : v) b = std::min(b, t.*field);
    return b;
  };
  // Takes the upper middle for an even count: index 2 of 5 runs, and also index 2 of 4.
  auto median = [](const std::vector<Timing>& v, double Timing::*field) {
    std::vector<double> x;
    for (const Timing& t : v) x.push_back(t.*field);
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  const double best_client = best(client_runs, &Timing::wall), best_curl = best(curl_runs, &Timing::wall);
  // Only this ratio of best times decides the exit code. With a limit of 1.5, 0.60 s against
  // curl's 0.40 s still passes.
  const double ratio = best_client / best_curl;
  std::printf("best wall:   client %.2f GB/s, curl %.2f GB/s; time ratio client/curl %.2f (limit %.2f)\n",
              total_gb / best_client, total_gb / best_curl, ratio, s.max_ratio);
  const double med_client = median(client_runs, &Timing::wall), med_curl = median(curl_runs, &Timing::wall);
  std::printf("median wall: client %.2f GB/s, curl %.2f GB/s; time ratio client/curl %.2f\n",
              total_gb / med_client, total_gb / med_curl, med_client / med_curl);
  const double cpu_client = median(client_runs, &Timing::cpu), cpu_curl = median(curl_runs, &Timing::cpu);
  std::printf("median cpu:  client %.3f s, curl %.3f s per %.2f GB; cpu ratio client/curl %.2f\n",
              cpu_client, cpu_curl, total_gb, cpu_client / cpu_curl);
  // Flushed before the pipe is closed, so the results come out ahead of the line the sink prints
  // when it stops.
  std::fflush(stdout);
  ::close(sink_alive);
  ::waitpid(sink_pid, nullptr, 0);
  fs::remove_all(dir);
  return ratio <= s.max_ratio ? 0 : 1;
}
