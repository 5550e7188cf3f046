// The state database: what the engine knows about every media file under
// the watched roots, kept in `sync-engine.db` so work survives a restart.
#ifndef SYNC_ENGINE_STORE_STORE_H_
#define SYNC_ENGINE_STORE_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/checkpointer.h"
#include "store/connection.h"
#include "store/deliveries.h"
#include "store/file.h"
#include "store/file_errors.h"
#include "store/owed.h"
#include "store/set_aside.h"
#include "store/statement.h"
#include "store/tally.h"
#include "store/transfers.h"
#include "store/untold_events.h"
#include "util/error.h"

namespace store {

// The open database. Safe to call from any thread: every call runs on the
// one connection, one call at a time. Errors carry the driver's own text.
// Updating a path that has no row changes nothing and is no error.
class Store {
  struct PrivateTag {
    explicit PrivateTag() = default;
  };

 public:
  // Wall-clock time as Unix nanoseconds.
  using Clock = std::function<int64_t()>;

  // Opens or creates the database at `path` (its directory must exist),
  // creates or migrates the `files` table, and prepares every statement.
  // On failure nothing stays open and the file is left as it was.
  static util::Result<std::unique_ptr<Store>> Open(const std::string& path);
  // As above, with a clock of the caller's (tests pin the stored times).
  static util::Result<std::unique_ptr<Store>> Open(const std::string& path, Clock now);

  // Use Open.
  Store(PrivateTag, Clock now);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; later calls fail. Closing twice does nothing.
  util::Status Close();

  // The row of `path`, or nullopt when there is none.
  util::Result<std::optional<File>> Get(std::string_view path);

  // A file to record with the event owed for it, for UpsertEach.
  struct NotedFile {
    File file;
    UntoldEvent owed;
  };
  // Records a newly seen or changed file as "discovered" (its own status is
  // ignored). An existing row keeps its creation time, preview, photo id,
  // fingerprint, capture time, delivery and playback columns; but when its
  // size or modification time differ, what the service holds is of an older
  // version: a delivered original becomes "pending", the playable copy's
  // status is cleared, and every other destination holding another version
  // is pending again. A new row gets
  // `f.upload_ref`, or a fresh reference when that is empty; an existing row
  // keeps its own unless `f.upload_ref` is given.
  util::Status Upsert(const File& f);
  // The same, noting `owed` as an event owed to the host in the same
  // transaction (see untold_events.h); gives the note's number.
  util::Result<int64_t> Upsert(const File& f, const UntoldEvent& owed);
  // Upsert of each file with its note, all in one transaction, so a walk
  // pays for one commit per batch instead of one per file: all or nothing.
  // Gives the notes' numbers in order. Keep a batch to a few hundred rows:
  // every other store call waits for it.
  util::Result<std::vector<int64_t>> UpsertEach(std::span<const NotedFile> files);

  // Points every row of `root` that is not "uploaded" at a new album/folder;
  // a row already pointing there keeps its update time. Written a window of
  // rows at a time, each its own transaction, so it never holds the store
  // for long: an engine killed midway points the rest there at its next walk.
  util::Status Retarget(std::string_view root, std::string_view album_id,
                        std::string_view folder_id);
  // Sends an uploaded file back to "previewed" for another folder, forgetting
  // its photo id; a delivered original is due again ("pending") and the
  // playable copy's status is cleared, for the new photo.
  util::Status RequeueForNewFolder(std::string_view path, std::string_view album_id,
                                   std::string_view folder_id);

  // Hands the rows of `from_root` at or below `top` (cleaned) to `to_root`,
  // which holds `top`, with their relative paths made anew; all else of each
  // row stays. Gives how many passed.
  util::Result<int64_t> PassRows(std::string_view top, std::string_view from_root,
                                 std::string_view to_root);

  // Marks "previewed" with the preview and thumbnail written (paths may be
  // empty when no preview is made).
  util::Status SetPreview(std::string_view path, std::string_view preview_path,
                          std::string_view thumb_path, int64_t width, int64_t height);
  // The status words are written unchecked; pass only those of status.h.
  util::Status SetStatus(std::string_view path, std::string_view status);
  util::Status SetUploaded(std::string_view path, std::string_view photo_id);
  // Both hashes of a file (fingerprint and whole file; see File).
  util::Status SetContentHash(std::string_view path, std::string_view content_hash,
                              std::string_view file_hash = {});
  util::Status SetCapturedAt(std::string_view path, std::string_view captured_at);
  util::Status SetPlayback(std::string_view path, std::string_view playback_path,
                           int64_t duration_ms);
  util::Status SetPlaybackStatus(std::string_view path, std::string_view playback_status);
  util::Status SetOriginalStatus(std::string_view path, std::string_view original_status);
  // Asks for the originals of every row of `root` with a photo, not
  // "removed", whose original is not delivered: they become "pending". A
  // file whose new version is on its way up is among them; its original
  // follows its upload.
  util::Status WantOriginals(std::string_view root);
  // Records the photo the service made for the file as soon as it is known,
  // for the row of `path` that still has `upload_ref` and the photo `was`
  // (empty: none, or one the service no longer has): a later version of the
  // file then goes to that photo instead of a new one.
  util::Status SwapPhoto(std::string_view path, std::string_view upload_ref, std::string_view was,
                         std::string_view photo_id);

  // What a preview worker made of one file, written in one statement.
  struct PreviewResult {
    std::string preview_path;
    std::string thumb_path;
    int64_t width = 0;
    int64_t height = 0;
    std::string content_hash;  // sampled
    std::string file_hash;     // whole file
    std::string captured_at;   // empty when the file tells none
  };

  // What a write that notes an owed event did: whether it wrote, and the
  // note's number (none was made, 0, when it did not write).
  struct Noted {
    bool written = false;
    int64_t seq = 0;
  };

  // Workers read a row, work for a while, then record the outcome. These
  // write only when the row still is as `seen` (same status, size,
  // modification time, album, folder and upload reference): a file edited,
  // re-targeted, renamed or removed meanwhile keeps its newer state and is
  // worked on again by whoever changed it. True when the row was written.
  util::Result<bool> SetUploadedIfSeen(const File& seen, std::string_view photo_id);
  // `failed_for` (see status.h) names a failure's cause outside the file; a
  // status written here or by SetStatus without one clears it.
  util::Result<bool> SetStatusIfSeen(const File& seen, std::string_view status,
                                     std::string_view failed_for = {});
  util::Result<bool> SetOriginalStatusIfSeen(const File& seen, std::string_view original_status);
  util::Result<bool> SetPlaybackStatusIfSeen(const File& seen, std::string_view playback_status);
  // A file of an original-file root whose original (and playable copy, for
  // a video) reached its photo: "uploaded" with the photo, original
  // delivered, and the playable copy's status as given.
  util::Result<bool> SetOriginalSentIfSeen(const File& seen, std::string_view photo_id,
                                           std::string_view playback_status);
  // The service no longer has the row's photo (deleted there): the file goes
  // up again as a new photo, from `status` ("previewed" with its preview
  // kept, else "discovered"), with its playable copy due again; its original
  // stays asked for, sent to the new photo once that is there.
  util::Result<bool> ReplaceGonePhotoIfSeen(const File& seen, std::string_view status);
  // The outcomes above, with the event that tells the host of them noted as
  // owed (see untold_events.h) in the same transaction when the row was
  // written.
  util::Result<Noted> SetUploadedIfSeen(const File& seen, std::string_view photo_id,
                                        const UntoldEvent& owed);
  util::Result<Noted> SetStatusIfSeen(const File& seen, std::string_view status,
                                      std::string_view failed_for, const UntoldEvent& owed);
  util::Result<Noted> SetOriginalStatusIfSeen(const File& seen, std::string_view original_status,
                                              const UntoldEvent& owed);
  util::Result<Noted> SetOriginalSentIfSeen(const File& seen, std::string_view photo_id,
                                            std::string_view playback_status,
                                            const UntoldEvent& owed);
  // Marks "previewed" with everything the preview worker found at once, so
  // no reader sees a previewed row without its fingerprint.
  util::Result<bool> SetPreviewIfSeen(const File& seen, const PreviewResult& result);

  // The whole-file hash of the version `seen` describes, read when first
  // needed (a row of an older database).
  util::Result<bool> SetFileHashIfSeen(const File& seen, std::string_view file_hash);
  // Which file on disk the row of `f.path` is: its device, inode, volume and
  // folder (a row of an older database, or a file found renumbered).
  util::Status SetIdentity(const File& f);

  // Sets the row of `path` aside: another file took the path (see
  // set_aside.h). It keeps its photo, upload reference and deliveries as a
  // "removed" row apart, its files under the names of `kept`; its kept
  // transfers are dropped and the path has no row afterwards. Gives the
  // set-aside row's id, 0 when the path had no row. All or nothing.
  util::Result<int64_t> SetAside(std::string_view path, const KeptFiles& kept);
  // Set-aside rows of this size and fingerprint with a photo, most recently
  // set aside first: a file that turned up again may be one of them.
  util::Result<std::vector<SetAsideRow>> ListSetAside(int64_t size, std::string_view content_hash);
  // In one transaction: forgets set-aside row `id` and writes `f` under its
  // own path (replacing a row there) with the row's deliveries.
  util::Status AdoptSetAside(int64_t id, const File& f);
  // The same, noting `owed` as for Upsert; gives the note's number.
  util::Result<int64_t> AdoptSetAside(int64_t id, const File& f, const UntoldEvent& owed);

  util::Status SetUploadRef(std::string_view path, std::string_view upload_ref);
  // Whether any row could be the earlier record of a new file of this size
  // in `root`: one that ListUnuploaded, ListMoveCandidates or
  // ListMoveCandidatesInOtherRoots could give for some fingerprint. Cheap,
  // so a file of a size never seen needs no fingerprint.
  util::Result<bool> HasEarlierRows(std::string_view root, int64_t size);

  // Rows of `root` of this size and fingerprint, of any status, that never
  // got a photo but have an upload reference, most recently updated first:
  // files whose first upload may be under way or may have reached the service
  // unrecorded, among them files since renamed.
  util::Result<std::vector<File>> ListUnuploaded(std::string_view root, int64_t size,
                                                 std::string_view content_hash);

  // Marks the row "removed"; true when it was not removed before, false when
  // it already was or there is no row, so a removal is reported once.
  util::Result<bool> SetRemoved(std::string_view path);
  // The same, noting `owed` when the row was marked.
  util::Result<Noted> SetRemoved(std::string_view path, const UntoldEvent& owed);

  // "removed" or "uploaded" rows of `root` of this size and fingerprint with
  // a photo id, and the rows whose photo waits for their newer version
  // (edited since their upload), most recently updated first.
  util::Result<std::vector<File>> ListMoveCandidates(std::string_view root, int64_t size,
                                                     std::string_view content_hash);
  // The same, of any status, for the rows of every other root that feed this
  // album and folder: a folder renamed on disk and watched under its new name.
  util::Result<std::vector<File>> ListMoveCandidatesInOtherRoots(std::string_view root,
                                                                 int64_t size,
                                                                 std::string_view content_hash,
                                                                 std::string_view album_id,
                                                                 std::string_view folder_id);
  // The same for rows whose first upload may be under way (ListUnuploaded):
  // files moved to another root while they went up.
  util::Result<std::vector<File>> ListUnuploadedInOtherRoots(std::string_view root, int64_t size,
                                                             std::string_view content_hash,
                                                             std::string_view album_id,
                                                             std::string_view folder_id);

  // In one transaction: deletes the row of `old_path` and writes `f` under
  // its own path (replacing a row there), both times set to now. On any
  // failure nothing changed.
  util::Status AdoptMove(std::string_view old_path, const File& f);
  // The same, noting `owed` as for Upsert; gives the note's number.
  util::Result<int64_t> AdoptMove(std::string_view old_path, const File& f,
                                  const UntoldEvent& owed);

  // Events owed to the host (see untold_events.h). Whoever writes an owed
  // event's line reports its number here; ClearTold drops the notes so
  // reported, in few statements, and Close does so too, so an engine that
  // stops cleanly leaves none of what it told behind.
  const std::shared_ptr<ToldNotes>& toldNotes() const { return told_; }
  util::Status ClearTold();
  // The events owed for `root` since an earlier run (UntoldEvents::TakeEarlier).
  util::Result<std::vector<UntoldEvent>> TakeEarlierUntold(std::string_view root);

  // Paths of the rows of `root` that are not "removed", by path: the files
  // the store believes are on disk.
  util::Result<std::vector<std::string>> ListPresentPaths(std::string_view root);
  // The same rows with the device each file was recorded on (0: not known),
  // which tells a file deleted from one on a volume that is away.
  struct PresentFile {
    std::string path;
    int64_t device = 0;
    std::string volume;  // File::volume
    bool operator==(const PresentFile&) const = default;
  };
  util::Result<std::vector<PresentFile>> ListPresentFiles(std::string_view root);
  // The same a page at a time: those whose path sorts after `after`, at most
  // `limit`. Each page costs about its own rows.
  util::Result<std::vector<PresentFile>> ListPresentFilesAfter(std::string_view root,
                                                               std::string_view after,
                                                               size_t limit);

  // Paths of the "discovered" rows of `root` (their preview due) that sort
  // after `after`, by path, at most `limit`: a page of the previews left to
  // the store (see the engine's preview backlog). Each page costs about its
  // own rows and those previewed since the page before.
  util::Result<std::vector<std::string>> ListDiscoveredAfter(std::string_view root,
                                                             std::string_view after, size_t limit);

  // Rows of `root` whose upload is due ("previewed", "upload_retry",
  // "upload_failed"), by path; the first only those with a preview.
  util::Result<std::vector<File>> ListPendingUploads(std::string_view root);
  util::Result<std::vector<File>> ListPendingOriginals(std::string_view root);
  // "uploaded" rows of `root` whose photo id is one of `photo_ids`, by path.
  util::Result<std::vector<File>> ListUploadedByPhotoIDs(std::string_view root,
                                                         std::span<const std::string> photo_ids);
  // "uploaded" rows of `root` whose original is not delivered, by path.
  util::Result<std::vector<File>> ListDeliverable(std::string_view root);
  // Rows of `root` with a photo, not "removed", whose original is "pending"
  // (uploaded, or a new version on its way up), by path.
  util::Result<std::vector<File>> ListOriginalsDue(std::string_view root);
  // "uploaded" rows of `root` whose original is "pending", by path.
  util::Result<std::vector<File>> ListPendingAttach(std::string_view root);
  // Rows of `root` waiting for an upload without a preview file (recorded
  // in original-file mode), by path.
  util::Result<std::vector<File>> ListWaitingWithoutPreview(std::string_view root);
  // "failed" and "not_playable" rows of `root` that failed for `failed_for`
  // (see status.h), by path.
  util::Result<std::vector<File>> ListFailedFor(std::string_view root,
                                                std::string_view failed_for);
  // Uploaded videos of `root` whose playable copy is not uploaded, by path.
  util::Result<std::vector<File>> ListPendingPlayback(std::string_view root);

  // The last failure told of the file at `path` (see file_errors.h).
  util::Status NoteFileError(const FileError& e);
  util::Result<std::optional<FileError>> FileErrorOf(std::string_view path);

  // What the file at `path` still owes the service (see owed.h): its photo
  // first, then its original and playable copy, then other folders.
  util::Result<std::vector<Owed>> ListOwed(std::string_view path);
  // The same for the files of `root` whose path sorts after `after`, by
  // path, at most `max_paths` files; only the rows in `state` unless that is
  // empty. A page goes on from the last path of the one before. Only the
  // next `max_rows` rows of the root are looked at, so a page costs the same
  // however many files of the root owe nothing: `looked_to` is then the
  // last path looked at, from which the next page goes on.
  struct OwedPage {
    std::vector<Owed> owed;
    std::string looked_to;  // empty when the root's last row was looked at
  };
  util::Result<OwedPage> ListOwedIn(std::string_view root, std::string_view state,
                                    std::string_view after, size_t max_paths, int64_t max_rows);

  // The progress counters of `root`, and the size of ListPendingPlayback.
  // Each call costs about the same whatever the number of rows.
  util::Result<RootCounts> Counts(std::string_view root);
  util::Result<int64_t> CountPendingPlayback(std::string_view root);
  // What still waits in `root` (its playback count is CountPendingPlayback),
  // at the same cost.
  util::Result<PendingCounts> CountPending(std::string_view root);

  // Multipart uploads kept so that they resume after a restart (see
  // transfers.h). Each stored part is one small write.
  util::Result<std::optional<KeptTransfer>> FindTransfer(const TransferTarget& target);
  util::Result<int64_t> KeepTransfer(const KeptTransfer& t);
  util::Status AddTransferPart(int64_t id, const StoredPart& part);
  util::Status SetTransferContentHash(int64_t id, std::string_view content_hash);
  util::Status DropTransfer(int64_t id);
  util::Result<std::vector<KeptTransfer>> ListTransfersCreatedBefore(int64_t cutoff);
  util::Status DropTransfersForPath(std::string_view path);

  // Originals placed into other album folders (see deliveries.h).
  util::Result<std::optional<Delivery>> FindDelivery(const DeliveryTarget& target);
  util::Status WantDelivery(const DeliveryTarget& target);
  util::Status SwapDeliveryPhoto(const DeliveryTarget& target, std::string_view was,
                                 std::string_view photo_id);
  util::Result<bool> SetDeliveryDelivered(const Delivery& d);
  util::Status SetDeliveryFailed(const DeliveryTarget& target);
  util::Result<std::vector<Delivery>> ListPendingDeliveries(std::string_view root);
  util::Result<std::vector<Delivery>> ListPendingDeliveriesFor(std::string_view path);

  // The files of rows long removed, for the sweep that frees them.
  // Rows "removed" before `cutoff` (Unix nanoseconds) that still name a
  // preview, thumbnail or playable copy, longest removed first, at most `limit`.
  util::Result<std::vector<File>> ListRemovedWithFiles(int64_t cutoff, int64_t limit);
  // The preview, thumbnail and playable-copy paths of `rows` that a row not
  // among them names too (a file moved, then a new one made under its old
  // name). At most a few hundred rows at once.
  util::Result<std::vector<std::string>> FilesNamedByOtherRows(std::span<const File> rows);
  // Forgets the preview, thumbnail and playable copy of a row that is still
  // "removed" as `seen` was (same update time, which stays); true when it was.
  util::Result<bool> ClearRemovedFiles(const File& seen);
  // The same for rows set aside (SetAsideRows::ListWithFiles, ClearFiles).
  util::Result<std::vector<SetAsideRow>> ListSetAsideWithFiles(int64_t cutoff, int64_t limit);
  util::Result<bool> ClearSetAsideFiles(int64_t id);

  // The files the data directory keeps for the service's photos, for the
  // freeing of what the service already holds: rows naming a preview,
  // thumbnail or playable copy, least recently changed first (by update
  // time, then path), a page at a time: at most `limit` rows after the row
  // that changed at `after_time` with `after_path` (0 and "" for the first
  // page), none changed after `until`.
  util::Result<std::vector<File>> ListKeptFiles(int64_t after_time, std::string_view after_path,
                                                int64_t until, int64_t limit);
  // Forgets `name` as the preview, thumbnail or playable copy of the row of
  // `path` while the service holds it: the row is "uploaded" with a photo
  // (and, for a playable copy, its playback "uploaded"). The update time
  // stays. True when the row named it so.
  util::Result<bool> ForgetSentFile(std::string_view path, std::string_view name);

 private:
  struct Statements;

  util::Status open(const std::string& path);
  util::Status prepareAll();
  void release();
  util::Status checkOpen() const;
  // Binds `values`, runs `stmt` to the end and resets it.
  template <class... Values>
  util::Status run(Statement& stmt, const Values&... values);
  template <class... Values>
  util::Result<std::vector<File>> list(Statement& stmt, const Values&... values);
  // The last path of the next `rows` rows of `root` after `after`, in path
  // order; empty when fewer are left. With the lock held.
  util::Result<std::string> windowEndLocked(std::string_view root, std::string_view after,
                                            int64_t rows);
  // Calls `visit` for each window of a root's rows in path order, a bounded
  // number of rows each, with the lock held for one window at a time, so
  // that listing a large root never keeps the store from anyone for long.
  // `visit` gets the path the window lies after and the one it ends at.
  util::Status forEachWindow(
      std::string_view root,
      const std::function<util::Status(std::string_view after, std::string_view end)>& visit);
  // The rows of `root` that `stmt` lists (written on kInWindow), a window
  // at a time; `values` bind from ?4 on.
  template <class... Values>
  util::Result<std::vector<File>> listInWindows(Statement Statements::*stmt, std::string_view root,
                                                const Values&... values);
  util::Status adoptMoveInTransaction(std::string_view old_path, const File& f);
  // Runs `write` in one transaction, with `owed` (when given) noted in it;
  // gives the note's number, 0 without one.
  util::Result<int64_t> writeNoting(const UntoldEvent* owed,
                                    const std::function<util::Status()>& write);
  util::Status upsertInTransaction(const File& f);
  util::Status adoptSetAsideInTransaction(int64_t id, const File& f);
  util::Status clearTold();
  // The rows of other roots that `stmt` lists for a new file (its bindings:
  // size, fingerprint, root, album, folder).
  util::Result<std::vector<File>> listInOtherRoots(Statement Statements::*stmt,
                                                   std::string_view root, int64_t size,
                                                   std::string_view content_hash,
                                                   std::string_view album_id,
                                                   std::string_view folder_id);
  template <class... Values>
  util::Result<bool> runIfSeen(Statement Statements::*stmt, const File& seen,
                               const Values&... values);
  // The same with the lock held.
  template <class... Values>
  util::Result<bool> runIfSeenLocked(Statement Statements::*stmt, const File& seen,
                                     const Values&... values);
  util::Result<bool> setRemovedLocked(std::string_view path);
  // Runs `write` (which gives whether it wrote) in one transaction, noting
  // `owed` in it when it wrote.
  util::Result<Noted> noteIfWritten(const UntoldEvent& owed,
                                    const std::function<util::Result<bool>()>& write);

  std::mutex mu_;  // one statement (or one transaction) at a time
  Connection db_;
  // Checkpoints the log off the store's lock; stopped before db_ closes.
  std::unique_ptr<Checkpointer> checkpointer_;
  std::function<bool(int wal_pages)> committed_;  // db_'s commit hook
  std::unique_ptr<Statements> st_;  // destroyed before db_ closes
  Tally tally_;
  Transfers transfers_;
  Deliveries deliveries_;
  SetAsideRows set_aside_;
  UntoldEvents untold_;
  FileErrors file_errors_;
  const std::shared_ptr<ToldNotes> told_ = std::make_shared<ToldNotes>();
  Clock now_;
};

}  // namespace store

#endif  // SYNC_ENGINE_STORE_STORE_H_
