// Delivery of full-resolution originals: attaching an original to a file's
// photo, placing it as a new original into another folder, and the files of
// roots in original-file mode, which go up as originals with a companion
// preview instead of as previews.
#ifndef SYNC_ENGINE_ENGINE_SENDING_DELIVER_WORKER_H_
#define SYNC_ENGINE_ENGINE_SENDING_DELIVER_WORKER_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "api/client.h"
#include "engine/core/context.h"
#include "engine/core/jobs.h"
#include "engine/previews/originals_ingest.h"
#include "engine/previews/video_stills.h"
#include "engine/sending/delivery_turns.h"
#include "engine/sending/failures.h"
#include "engine/sending/multipart.h"
#include "engine/sending/part_slots.h"
#include "engine/sending/retry.h"
#include "preview/preview.h"
#include "store/file.h"
#include "util/capture_time.h"
#include "util/error.h"

namespace engine {

// Sends a video's playable copy onto a photo, its parts in `slots` (null:
// slots of its own).
class PlaybackSender {
 public:
  virtual ~PlaybackSender() = default;
  virtual util::Status uploadPlaybackTo(const std::shared_ptr<const api::Client>& client,
                                        const std::string& album, const std::string& folder,
                                        const store::File& row, const std::string& photo_id,
                                        PartSlots* slots) = 0;
};

// The deliver pool's workers: one delivery finishing while the next begins
// (delivery_turns.h); their transfers share kPartConcurrency part slots.
inline constexpr int kDeliverWorkers = 2;

class DeliverWorker : public OriginalsIngest {
 public:
  DeliverWorker(Context& ctx, Failures& failures, RetryScheduler& retry)
      : ctx_(ctx), failures_(failures), retry_(retry) {}

  // Set once before the workers start.
  void setVideo(VideoStills* stills, PlaybackSender* playback) {
    stills_ = stills;
    playback_ = playback;
  }

  // One job of the deliver queue, the `taken`th the pool's workers took;
  // runs on any of the deliver pool's kDeliverWorkers threads, waiting for
  // its turn first (the jobs taken before it begin before it).
  void run(const DeliverJob& job, uint64_t taken);
  // For a caller that runs the jobs itself, one after another, and never
  // beside the pool: each job takes the next turn.
  void run(const DeliverJob& job) { run(job, own_turns_++); }

  // The files of roots in original-file mode the preview and video workers
  // hand over (previews/originals_ingest.h).
  void ingestOriginal(const std::string& root, const std::string& path) override;
  void ingestOriginalRow(const std::string& root, const std::string& path, int64_t width,
                         int64_t height,
                         const std::optional<util::CaptureTime>& captured_at) override;
  // Queues every file of a root in original-file mode whose original is due:
  // files waiting for their first delivery, and files with a photo whose
  // original is not delivered (an edit, or a root switched to this mode).
  void resumeOriginals(const std::string& root);

 private:
  // Where an original goes; an empty photo: a new one made by the service.
  struct Destination {
    std::string album;
    std::string folder;
    std::string photo_id;
  };
  // The file as opened for a delivery.
  struct Source {
    TransferFile file;
    std::string content_hash;
  };
  // What the service holds after a delivery.
  struct Sent {
    std::string photo_id;
    bool playback_sent = false;  // the video's playable copy is at the photo
    std::string content_hash;    // the whole file's hash of the version sent
  };
  // Why a delivery did not complete.
  struct Failure {
    enum class Kind {
      kFailed,     // reported with `code` and `reason`
      kCancelled,  // shutdown: the file keeps its state for the next start
      kChanged,    // the file changed: its new version brings its own delivery
      kStale,      // refused credentials a configure has replaced: try again
      kPhotoGone,  // the photo is unknown to the service (404 at init)
      kPaused,     // a full quota or an expired token paused uploading: the
                   // file stays pending until the pause ends
    };
    Kind kind = Kind::kFailed;
    std::string code;
    std::string reason;
    // Told to the host as original.failed (a photo gone where no new one
    // may be made is refused like any init).
    bool reported() const { return kind == Kind::kFailed || kind == Kind::kPhotoGone; }
  };
  enum class Ran { kDone, kAgain };

  // While a job that owes the host an answer is in hand, its root is not
  // done (core/root_activity.h): a file removed meanwhile counts as pending
  // no more, yet its answer is still to come.
  class Answering {
   public:
    Answering(Context& ctx, std::string root) : ctx_(ctx), root_(std::move(root)) {
      ctx_.activity.setAnswering(root_, true);
    }
    ~Answering();
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;

   private:
    Context& ctx_;
    const std::string root_;
  };

  // What every flow works with: the client and store of the moment, and
  // the file's row as the flow found it.
  struct Work {
    std::shared_ptr<const api::Client> client;
    std::shared_ptr<store::Store> db;
    store::File row;
    DeliveryTurns::Turn* turn = nullptr;  // passed on once the last part is on its way
  };
  // The three flows: the file's own photo (attach), the own photo of a file
  // of an original-file root (made when missing), and another folder.
  Ran deliverFile(const DeliverJob& job, const Work& work);
  Ran deliverOwnOriginal(const DeliverJob& job, const Work& work);
  Ran deliverToFolder(const DeliverJob& job, const Work& work);

  // The row of a job; nullopt (after answering a job that owes one) when
  // the file is gone.
  std::optional<store::File> rowFor(const DeliverJob& job);
  // Opens the row's file; nullopt when the file on disk is no longer the
  // version the row describes (its change is being recorded).
  std::expected<std::optional<Source>, Failure> openSource(const store::File& row);
  // Sends the original to `dest` (and, with `with_playback`, a video's
  // playable copy); `on_photo` learns a new photo as soon as the service
  // makes it. A photo the service no longer has gives kPhotoGone.
  std::expected<Sent, Failure> sendOriginal(const Work& work, const store::File& row,
                                            const Source& source,
                                            const Destination& dest, bool with_playback,
                                            const std::function<void(const std::string&)>& on_photo);
  // Fills `failure` for an init error, pausing uploading where it says so.
  void initFailed(const util::Error& error, const store::File& row, const api::Client& used,
                  bool quota_pauses, Failure& failure);

  // sendOriginal to the photo `dest` names, or to a new one in its folder
  // when the service no longer has it; `keep(was, photo)` records the photo.
  std::expected<Sent, Failure> sendToPhoto(
      const Work& work, const store::File& row, const Source& source, Destination dest,
      const std::function<void(const std::string&, const std::string&)>& keep);

  // Whether a delivery's record was written for the version sent (a store
  // failure is logged and counts as written: the service holds it). A file
  // changed meanwhile is logged; its newer version has its own work.
  bool recorded(const util::Result<store::Store::Noted>& written, const DeliverJob& job,
                const store::File& row);
  // A job the host counts on whose file was removed while it went up is
  // answered as failed: nothing more comes for it.
  void answerIfRemoved(const DeliverJob& job, const store::File& row);
  // The outcomes as the host hears them: an answer that records nothing, or
  // the note a store write made of it (see owed_events.h), told once written.
  // An original at the file's own photo is an outcome the root's counters
  // tell, which its event flow may leave out.
  store::UntoldEvent completeNote(const DeliverJob& job, const store::File& row,
                                  const std::string& photo_id) const;
  static store::UntoldEvent failedNote(const store::File& row, const std::string& code,
                                       const std::string& reason);
  void complete(const store::File& row, const std::string& photo_id);
  void failed(const store::File& row, const std::string& code, const std::string& reason);
  void tellFailed(store::Store& db, const store::File& row, const std::string& code,
                  const std::string& reason, const util::Result<store::Store::Noted>& noted);
  // A network failure while the service cannot be reached keeps the
  // delivery pending; true when `f` was held so.
  bool heldForOutage(const Failure& f, const store::File& row);
  void failDeliver(const Failure& f, const store::File& row);
  // The file's own photo is gone at the service (deleted there): the file
  // goes up again as a new photo, whose upload then queues the original
  // still asked for. False when the store refused.
  bool replaceGonePhoto(store::Store& db, const store::File& row);
  void failNewOriginal(const Failure& f, const store::File& row);
  // Renders the preview and thumbnail the service asks for (either URL may
  // be empty), sends them and removes them; true when the preview was sent.
  // An error when a PUT failed: the photo is then not whole.
  util::Result<bool> sendStills(const api::Client& client, const store::File& row,
                                const std::string& preview_url, const std::string& thumb_url);
  static Failure stillsFailed(const util::Error& error);
  util::Result<std::string> companionStill(const store::File& row, const std::string& preview_out,
                                           const preview::Options& options);

  Context& ctx_;
  Failures& failures_;
  RetryScheduler& retry_;
  VideoStills* stills_ = nullptr;
  PlaybackSender* playback_ = nullptr;
  DeliveryTurns turns_;
  uint64_t own_turns_ = 0;  // the turns run(job) has given out
  PartSlots slots_{kPartConcurrency};
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_DELIVER_WORKER_H_
