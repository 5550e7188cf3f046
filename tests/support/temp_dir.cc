/*
 * Gives a test its own directory under TMPDIR, or under /tmp when that is unset or empty, and
 * fills it with files. The constructor fixes path_, which joining, writing and cleanup all build
 * on, and the destructor deletes the tree without reporting errors. The free functions keep no
 * state and accept paths outside such a directory.
 */
#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/paths.h"

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sync-engine-test-XXXXXX";
  // mkdtemp overwrites the six X's in place, so `pattern` holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  // Collecting errors here keeps these filesystem calls from throwing out of the destructor.
  std::error_code ec;
  // Tests may leave folders without permissions; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links, so a link is skipped to leave its target alone.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view relative) const {
  return (path_ / std::filesystem::path(relative)).string();
}

std::string TempDir::WriteFile(std::string_view relative, std::string_view contents) const {
  const std::filesystem::path target = path_ / std::filesystem::path(relative);
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return target.string();
}

void Settle(const std::filesystem::path& path) {
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

std::string PlaceSample(const std::string& sample, const std::string& to) {
  std::filesystem::copy_file(TestDataDir() + "/images/" + sample, to,
                             std::filesystem::copy_options::overwrite_existing);
  // This has to follow the copy, which gives the file a fresh modification time.
  Settle(to);
  return to;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace testsupport
