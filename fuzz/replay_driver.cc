// A stand-in for libFuzzer's main where no clang with libFuzzer is at hand:
// runs every given file (directories: every file inside), then, with
// -max_total_time=N, random mutations of them until N seconds have passed.
// No coverage guidance: this is a smoke run, not a search. The sanitizers
// turn any memory fault into a failing exit.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> inputs;

void collect(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) collect(f);
    return;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return;
  inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run(const std::string& s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string mutate(std::string s, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  static const uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x08, 0x0C, 0x2A, 0x7F,
                                         0x80, 0xC0, 0xC3, 0xD8, 0xD9, 0xDA, 0xE1, 0xFF};
  const int steps = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // interesting byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(kInteresting[pick(sizeof kInteresting)]);
        break;
      case 2:  // truncate
        s.resize(pick(s.size() + 1));
        break;
      case 3:  // erase a run
        if (!s.empty()) {
          const size_t at = pick(s.size());
          s.erase(at, pick(std::min<size_t>(64, s.size() - at) + 1));
        }
        break;
      case 4:  // duplicate a run
        if (!s.empty() && s.size() < (1u << 20)) {
          const size_t at = pick(s.size());
          const size_t n = pick(std::min<size_t>(256, s.size() - at) + 1);
          s.insert(pick(s.size() + 1), s.substr(at, n));
        }
        break;
      case 5:  // splice in part of another input
        if (!inputs.empty()) {
          const std::string& o = inputs[pick(inputs.size())];
          if (!o.empty()) {
            const size_t at = pick(o.size());
            s.insert(pick(s.size() + 1), o.substr(at, pick(std::min<size_t>(512, o.size() - at) + 1)));
          }
        }
        break;
      case 6:  // random 16- or 32-bit value
        if (s.size() >= 4) {
          const size_t at = pick(s.size() - 3);
          const uint32_t v = static_cast<uint32_t>(rng());
          std::memcpy(&s[at], &v, (rng() & 1) ? 2 : 4);
        }
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0) {
      seconds = std::atof(a.c_str() + 16);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else if (!a.empty() && a[0] == '-') {
      continue;  // libFuzzer flags the driver does not know
    } else {
      collect(a);
    }
  }
  for (const auto& s : inputs) run(s);
  std::printf("replayed %zu inputs\n", inputs.size());
  if (seconds <= 0 || inputs.empty()) return 0;
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) run(mutate(inputs[rng() % inputs.size()], rng));
  }
  std::printf("ran %llu mutated inputs (seed %llu)\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(seed));
  return 0;
}
