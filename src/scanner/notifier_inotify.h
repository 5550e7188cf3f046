// The Linux notifier: one inotify watch per directory.
#ifndef SYNC_ENGINE_SCANNER_NOTIFIER_INOTIFY_H_
#define SYNC_ENGINE_SCANNER_NOTIFIER_INOTIFY_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "scanner/notifier.h"

namespace scanner {

class InotifyNotifier final : public Notifier {
  struct Key {};  // restricts construction to Open

 public:
  // A new inotify instance; fails plainly when the system's instance limit is reached.
  static util::Result<std::unique_ptr<InotifyNotifier>> Open();
  InotifyNotifier(Key, int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~InotifyNotifier() override;
  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  util::Status Add(const std::string& dir) override;
  util::Status AddRoot(const std::string& dir) override;
  util::Status Remove(const std::string& path) override;
  std::vector<std::string> WatchList() const override;
  std::optional<NotifierItem> Next() override;
  util::Status Close() override;

 private:
  util::Status add(const std::string& dir, uint32_t mask);
  // Turns raw events into items on pending_. Requires mu_.
  void parse(const char* buf, size_t len);

  int fd_;
  int wake_fd_;  // an eventfd; written once by Close to end a blocked Next
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;  // guards the two maps below and the descriptors' lifetime
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> directory
  std::unordered_map<std::string, int> wds_;    // directory -> watch descriptor

  std::mutex read_mu_;  // held for a whole Next; Close takes it to wait the reader out
  std::deque<NotifierItem> pending_;  // parsed but not yet handed out; under read_mu_
  std::vector<char> buf_;             // read buffer; under read_mu_
};

// The error for a watch of `dir` that failed with `err`. Reaching the
// system-wide watch limit names the setting to raise.
util::Error WatchError(const std::string& dir, int err);

// The error for a failed inotify_init1 with `err`; the instance limit is named plainly.
util::Error InitError(int err);

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_NOTIFIER_INOTIFY_H_
