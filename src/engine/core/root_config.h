// What the host configured: the API client and the settings of every root,
// guarded together because readers want a consistent view of both.
#ifndef SYNC_ENGINE_ENGINE_CORE_ROOT_CONFIG_H_
#define SYNC_ENGINE_ENGINE_CORE_ROOT_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "engine/core/event_flow.h"
#include "scanner/root_identity.h"

namespace engine {

// The settings of one watched root, exactly as the host sent them. Zero or
// empty means the default, which the accessors apply where a value is used.
struct RootAssoc {
  std::string album_id;
  std::string folder_id;
  std::string mode;
  int64_t max_edge = 0;
  int64_t quality = 0;
  std::string watermark;
  std::string wm_position;
  int64_t wm_opacity = 0;
  int64_t vid_height = 0;
  int64_t vid_quality = 0;
  int64_t rescan_seconds = -1;  // below 0: not given
  EventFlow events = EventFlow::kAll;

  // Only the exact word selects original-file mode.
  bool OriginalsMode() const { return mode == "originals"; }
  int64_t MaxEdge() const { return max_edge <= 0 ? 2048 : max_edge; }
  int64_t Quality() const { return quality <= 0 ? 85 : quality; }
  int64_t WatermarkOpacity() const {
    return wm_opacity < 1 ? 50 : (wm_opacity > 100 ? 100 : wm_opacity);
  }
  // Most lines of a playable video; 0 means no limit.
  int64_t VideoMaxHeight() const {
    if (vid_height < 1) return 1080;
    return vid_height >= 99999 ? 0 : vid_height;
  }
  int64_t VideoQuality() const { return vid_quality < 1 ? 85 : vid_quality; }
  // Time between verification rescans of the root; zero means none.
  std::chrono::nanoseconds RescanInterval(std::chrono::nanoseconds fallback) const {
    return rescan_seconds < 0 ? fallback : std::chrono::seconds(rescan_seconds);
  }
};

// Thread-safe holder of the client, the per-root settings and which watched
// roots were reachable at the last check. Every method takes the one lock
// briefly and hands out copies.
class RootConfig {
 public:
  // The current client, or null when no credentials were given. Callers keep
  // the pointer for a whole operation; a later configure does not affect it.
  std::shared_ptr<api::Client> client() const;
  void setClient(std::shared_ptr<api::Client> client);

  // The root's settings; all defaults for a root never watched.
  RootAssoc assocFor(std::string_view root) const;
  // The root's event flow; every event for a root never watched.
  EventFlow eventFlow(std::string_view root) const;
  // Whether the events of the root's files of type `type` reach the host
  // (see event_flow.h).
  bool carries(std::string_view root, std::string_view type) const {
    return Carries(eventFlow(root), type);
  }
  // Every root ever watched in this process, with its settings, by root.
  std::vector<std::pair<std::string, RootAssoc>> allAssoc() const;

  // Stores the settings of a root (replacing earlier ones) and marks it
  // watched and reachable.
  void watchRoot(const std::string& root, RootAssoc assoc) { watchRoot(root, {}, std::move(assoc)); }
  // The same, for the root folder `folder` (links followed) as the watch found it.
  void watchRoot(const std::string& root, const util::FileId& folder, RootAssoc assoc);
  // The other watched roots whose folder was `folder` when they were watched.
  std::vector<std::string> watchedWithFolder(const util::FileId& folder,
                                             std::string_view except) const;
  // Drops the root from the watched set; its settings are kept.
  void unwatchRoot(const std::string& root);

  // Roots may nest; each file belongs to the innermost watched root that
  // holds it. That root for `path` (cleaned), the path itself included;
  // empty when no watched root holds it.
  std::string ownerOf(std::string_view path) const;
  // The watched roots strictly inside `root` (their folders are theirs), and
  // those strictly around it.
  std::vector<std::string> watchedInside(std::string_view root) const;
  std::vector<std::string> watchedAround(std::string_view root) const;

  // What watchRoot changes of one root, taken before a watch so that one
  // that fails can put it back: its settings, whether it was watched (and
  // reachable), and its folder; each nullopt when there was none.
  struct WatchRecord {
    std::optional<RootAssoc> assoc;
    std::optional<bool> available;
    std::optional<util::FileId> folder;
  };
  WatchRecord watchRecord(std::string_view root) const;
  void restoreWatch(const std::string& root, WatchRecord record);
  // The watched roots with their last known reachability.
  std::map<std::string, bool> availability() const;
  bool watched(std::string_view root) const;
  // Records reachability of a root that is still watched; gives the previous
  // value, or nullopt when the root is no longer watched.
  std::optional<bool> setAvailable(const std::string& root, bool available);

  // The root's identity as its last watch recorded it (scanner/root_identity.h).
  void setIdentity(const std::string& root, scanner::RootIdentity identity);
  std::optional<scanner::RootIdentity> identity(std::string_view root) const;

  // A root whose last scan found too many of its files gone to believe it is
  // held: reported unavailable, its files kept, until a scan finds them back.
  // setHeld gives the previous value (false for a root not watched).
  bool setHeld(const std::string& root, bool held);
  bool held(std::string_view root) const;

 private:
  // The watched roots other than `root` inside it (or around it).
  std::vector<std::string> watchedNested(std::string_view root, bool inside) const;

  mutable std::mutex mu_;
  std::shared_ptr<api::Client> client_;
  std::map<std::string, RootAssoc, std::less<>> assoc_;
  std::map<std::string, bool, std::less<>> avail_;
  std::map<std::string, scanner::RootIdentity, std::less<>> identity_;
  std::map<std::string, util::FileId, std::less<>> folder_;  // as the watch found it
  std::map<std::string, bool, std::less<>> held_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_ROOT_CONFIG_H_
