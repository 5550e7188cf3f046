// Memory cards in a card reader, for tests: small ext4 images, each made
// from a folder and given a UUID of its own, put in turn into one loop device
// (one reader: every card gets the same device number) and mounted on a
// folder, in the test process's own mount namespace. Cards made from alike
// folders number their folders and files alike, as cameras' cards do.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_CARD_READER_H_
#define SYNC_ENGINE_TESTS_SUPPORT_CARD_READER_H_

#include <string>

namespace testsupport {

class CardReader {
 public:
  // Why this machine cannot have one (it needs root for loop devices and a
  // mount namespace, and mkfs.ext4 and losetup), or empty.
  static std::string Refused();

  // Makes the card image `image` holding what the folder `tree` holds (with
  // its owners and permissions), with the file system UUID `uuid`.
  static bool MakeCard(const std::string& image, const std::string& tree, const std::string& uuid);

  // A reader whose cards are mounted on the existing folder `mount_point`.
  explicit CardReader(std::string mount_point) : mount_point_(std::move(mount_point)) {}
  ~CardReader() { Eject(); }
  CardReader(const CardReader&) = delete;
  CardReader& operator=(const CardReader&) = delete;

  // Puts the card in (the reader's loop device, the same each time) and
  // mounts it, its lost+found open to every user (a camera's card has
  // none). False when that failed.
  bool Insert(const std::string& image);
  // Unmounts the card in it, waiting a while for programs to close its
  // files, and takes it out. True when none is in it afterwards.
  bool Eject();

  // The loop device, once a card was put in.
  const std::string& device() const { return device_; }

 private:
  std::string mount_point_;
  std::string device_;  // /dev/loopN, kept for the next card
  bool mounted_ = false;
};

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_CARD_READER_H_
