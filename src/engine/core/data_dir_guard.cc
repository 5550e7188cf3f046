#include "engine/core/data_dir_guard.h"

#include <algorithm>
#include <filesystem>

#include "scanner/path.h"

namespace engine {
namespace {

// The path with every symbolic link resolved, or empty when it cannot be
// resolved (for example, it does not exist yet).
std::string RealPath(const std::string& path) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  return ec ? std::string() : real.string();
}

}  // namespace

std::vector<std::string> DataDirForms(const std::string& data_dir,
                                      std::span<const std::string> roots) {
  std::vector<std::string> forms;
  if (data_dir.empty()) return forms;
  forms.push_back(data_dir);
  const std::string real_data = RealPath(data_dir);
  if (!real_data.empty()) {
    forms.push_back(real_data);
    for (const std::string& root : roots) {
      const std::string real_root = RealPath(root);
      if (real_root.empty()) continue;
      if (scanner::PathWithin(real_data, real_root)) {
        // The data directory inside the root, reached by the root's own name.
        forms.push_back(scanner::CleanPath(root + "/" + real_data.substr(real_root.size())));
      } else if (scanner::PathWithin(real_root, real_data)) {
        forms.push_back(root);  // the whole root lies in the data directory
      }
    }
  }
  // A form inside another adds nothing.
  std::sort(forms.begin(), forms.end());
  std::vector<std::string> kept;
  for (std::string& form : forms) {
    const bool covered = std::any_of(kept.begin(), kept.end(), [&form](const std::string& k) {
      return scanner::PathWithin(form, k);
    });
    if (!covered) kept.push_back(std::move(form));
  }
  return kept;
}

std::vector<std::string> DataDirGuard::update(const std::string& data_dir,
                                              std::span<const std::string> roots) {
  std::vector<std::string> forms = DataDirForms(data_dir, roots);
  std::lock_guard lock(mu_);
  dirs_ = forms;
  return forms;
}

bool DataDirGuard::owns(std::string_view path) const {
  std::lock_guard lock(mu_);
  return std::any_of(dirs_.begin(), dirs_.end(),
                     [path](const std::string& dir) { return scanner::PathWithin(path, dir); });
}

std::vector<std::string> DataDirGuard::dirs() const {
  std::lock_guard lock(mu_);
  return dirs_;
}

}  // namespace engine
