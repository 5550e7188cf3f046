/*
 * Prepares queued videos with the external video tools. A job waits for its file to settle, then
 * takes one of two paths: prepareVideo makes a poster, a preview and a playable copy, and records
 * and announces them; prepareOriginalVideo makes just the playable copy and hands the file to the
 * ingest. Both share makePlayable. Tool errors are split throughout into cancelled runs, which
 * leave the row for a later job, and real ones, which are reported. companionStill stands apart
 * from the queue and renders a still for a caller that supplies the output path and options.
 */
#include "engine/previews/video_worker.h"

#include <filesystem>
#include <system_error>

#include "engine/core/file_events.h"
#include "engine/data_dir/file_names.h"
#include "engine/previews/preview_worker.h"
#include "engine/previews/preview_record.h"
#include "engine/core/progress.h"
#include "engine/previews/stability.h"
#include "engine/previews/tool_failures.h"
#include "engine/core/video_progress.h"
#include "preview/png_writer.h"
#include "preview/preview.h"
#include "preview/watermark.h"
#include "protocol/types.h"
#include "scanner/media.h"
#include "store/status.h"
#include "util/scoped_remove.h"
#include "video/convert.h"
#include "video/plan.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// A cancelled tool run tells nothing about the video, so the prepare methods return on it without
// a status, an event or an ingest.
bool Cancelled(const util::Error& error) { return error.Is(util::ErrorCode::kCancelled); }

// Where ffmpeg writes a playable copy until it has finished it.
std::string PartialName(const std::string& playback_path) {
  // "clip.mp4" becomes "clip.partial.mp4"; a name without that ending just gets ".partial.mp4"
  // appended. The result still ends in .mp4, the extension by which ffmpeg picks a container
  // unless told otherwise.
  constexpr std::string_view kMp4 = ".mp4";
  std::string base = playback_path;
  if (base.ends_with(kMp4)) base.resize(base.size() - kMp4.size());
  return base + ".partial.mp4";
}

}  // namespace

// The layer is drawn for one exact frame size, so width and height must be those of the encoded
// output, not of the source. Rendering comes before any disk work: when it fails, neither a folder
// nor a file is left behind.
util::Status writeWatermarkPNG(const std::string& path, int64_t width, int64_t height,
                               const RootAssoc& settings) {
  const auto layer = preview::WatermarkLayer(width, height, settings.watermark,
                                             settings.wm_position, settings.wm_opacity);
  if (!layer) return util::Fail("watermark layer could not be rendered");
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return util::Fail("mkdir " + fs::path(path).parent_path().string() + ": " + ec.message());
  return preview::WritePng(*layer, path);
}

void VideoWorker::run(const PreviewJob& job) {
  // A retry job is about a whole root and uses no file path, so it has to leave before the wait
  // below, which looks at a file.
  if (job.retry_tool_failures) return retryVideosFailedForTools(ctx_, toolContext(), job.root);
  waitForStable(job.path, ctx_.settings.StableProbe(),
                ctx_.config.assocFor(job.root).OriginalsMode() ? ctx_.settings.OriginalSettle()
                                                               : ctx_.settings.StableProbe(),
                [this](std::chrono::nanoseconds d) { return ctx_.video_jobs.WaitForQuit(d); },
                ctx_.log);
  // At shutdown the row stays as it is and the video is prepared next time.
  if (ctx_.shutdownToken().stop_requested()) return;
  // The mode is asked for again after the wait, which can be long: the setting that holds now
  // picks the path, even if the wait used the other mode's settle time.
  if (ctx_.config.assocFor(job.root).OriginalsMode()) {
    prepareOriginalVideo(job.root, job.path, job.data_dir);
  } else {
    prepareVideo(job.root, job.path, job.data_dir);
  }
}

// Writes the status first and reports second, so the host hears only of failures the store has
// accepted. A store error or a row that no longer matches `seen` ends the call before any event.
// `failed_for` records the cause with the status; retryVideosFailedForTools later finds its videos
// by it.
void VideoWorker::failVideo(const store::File& seen, const std::string& root,
                            const std::string& path, std::string_view status,
                            std::string_view event, const std::string& reason,
                            std::string_view failed_for) {
  const auto db = ctx_.store();
  if (!db) return;
  const auto written = db->SetStatusIfSeen(seen, status, failed_for);
  if (!written) {
    ctx_.log.Error("store SetStatus failed", {{"path", path}, {"err", written.error()}});
    return;
  }
  if (!*written) return;  // changed meanwhile: its new job reports
  // A format the engine does not take is a fact about the file, not a failure.
  if (event != protocol::evt::kUnsupportedFormat) {
    ctx_.noteFailure(root, event, path, "", reason);
  }
  ctx_.events.Emit(event, {}, problemData(root, path, reason));
  emitProgress(ctx_, root);
}

void VideoWorker::prepareVideo(const std::string& root, const std::string& path,
                               const std::string& data_dir) {
  const auto db = ctx_.store();
  if (!db) return;
  // Written back only while the row is still as read here (see recordPreview).
  const auto row = rowAwaitingPreview(ctx_, *db, path);
  if (!row) return;  // done or gone meanwhile
  const store::File& seen = *row;

  // Checked ahead of the tools, so a format that is not taken gets its final status even while the
  // tools are missing, and is not marked for a retry once they work.
  if (!scanner::IsDecodableVideo(path)) {
    return failVideo(seen, root, path, store::status::kUnsupported,
                     protocol::evt::kUnsupportedFormat, "");
  }
  const video::Context vctx = toolContext();
  const auto tools = ctx_.video_tools.capabilities(vctx, ctx_.log);
  if (tools.error) {
    if (Cancelled(*tools.error)) return;
    // The one failure in this method that is marked with a cause: the file itself may be fine, so
    // the video can be queued again when the tools pass their probe. The failures below concern
    // this video and stay unmarked.
    return failVideo(seen, root, path, store::status::kNotPlayable,
                     protocol::evt::kVideoNotPlayable, tools.error->message(),
                     store::failed_for::kVideoTools);
  }

  emitVideoProgress(ctx_, root, path, "probe", 0);
  const auto info = video::Inspect(vctx, tools.tools, path);
  if (!info) {
    if (Cancelled(info.error())) return;
    return failVideo(seen, root, path, store::status::kFailed, protocol::evt::kPreviewFailed,
                     info.error().message());
  }

  emitVideoProgress(ctx_, root, path, "poster", 0);
  const fs::path previews = fs::path(data_dir) / kPreviewsDir;
  const std::string poster = (previews / posterName(path)).string();
  // The poster is only the input of the render below. The guard stands before the ffmpeg run, so a
  // poster left half written by a failed or cancelled run is removed as well, on every return
  // path.
  const util::ScopedRemove poster_cleanup{poster};
  if (auto made = video::Poster(vctx, tools.tools, path, video::PosterSeekMs(info->duration_ms),
                                poster);
      !made) {
    if (Cancelled(made.error())) return;
    return failVideo(seen, root, path, store::status::kFailed, protocol::evt::kPreviewFailed,
                     "poster: " + made.error().message());
  }

  const RootAssoc settings = ctx_.config.assocFor(root);
  const std::string preview_path = (previews / previewName(path)).string();
  // From here the video is treated like an image: the poster goes through the same render as a
  // photo, with the root's size, quality and watermark settings.
  auto generated = preview::Generate(
      poster, preview_path, previewOptions(settings, (previews / thumbName(path)).string()));
  if (!generated) {
    return failVideo(seen, root, path, store::status::kFailed, protocol::evt::kPreviewFailed,
                     "poster preview: " + generated.error().message());
  }

  const std::string playback = (fs::path(data_dir) / kPlaybackDir / playbackName(path)).string();
  if (auto made = makePlayable(vctx, root, path, data_dir, tools, *info, settings, playback);
      !made) {
    if (Cancelled(made.error())) return;
    return failVideo(seen, root, path, store::status::kNotPlayable,
                     protocol::evt::kVideoNotPlayable, made.error().message());
  }
  // Stored before recordPreview and announcePreview, so the playback path and duration are already
  // in the store when the file reaches the upload queue. If this write fails the job ends
  // unannounced, without a failure status.
  if (auto st = db->SetPlayback(path, playback, info->duration_ms); !st) {
    ctx_.log.Error("video: SetPlayback failed", {{"path", path}, {"err", st.error()}});
    return;
  }

  // A poster carries no capture time: the container's stands for it.
  generated->captured_at = info->captured_at;
  if (!recordPreview(ctx_, *db, seen, preview_path, *generated, "video")) return;
  announcePreview(ctx_, protocol::PreviewData{root, path, relPath(root, path), scanner::Ext(path),
                                              preview_path, generated->width, generated->height,
                                              playback, info->duration_ms});
}

// Every outcome except a cancelled run ends in an ingest, because the original goes up whether or
// not a playable copy exists. Problems are therefore emitted as plain events and not through
// failVideo, which would put a failure status on a row that is still to be delivered. Before a
// successful probe the ingest has to measure the file itself; after it, the size and capture time
// found by the probe are passed along.
void VideoWorker::prepareOriginalVideo(const std::string& root, const std::string& path,
                                       const std::string& data_dir) {
  // The ingest records the file and reports its failures; what goes wrong
  // here only costs the playable copy.
  if (!scanner::IsDecodableVideo(path)) {
    ctx_.events.Emit(protocol::evt::kUnsupportedFormat, {}, problemData(root, path, ""));
    return originals_.ingestOriginal(root, path);
  }
  const video::Context vctx = toolContext();
  const auto tools = ctx_.video_tools.capabilities(vctx, ctx_.log);
  if (tools.error) {
    if (Cancelled(*tools.error)) return;
    ctx_.events.Emit(protocol::evt::kVideoNotPlayable, {},
                     problemData(root, path, tools.error->message()));
    return originals_.ingestOriginal(root, path);
  }
  emitVideoProgress(ctx_, root, path, "probe", 0);
  const auto info = video::Inspect(vctx, tools.tools, path);
  if (!info) {
    if (Cancelled(info.error())) return;
    ctx_.events.Emit(protocol::evt::kVideoNotPlayable, {},
                     problemData(root, path, info.error().message()));
    return originals_.ingestOriginal(root, path);
  }
  const std::string playback = (fs::path(data_dir) / kPlaybackDir / playbackName(path)).string();
  const RootAssoc settings = ctx_.config.assocFor(root);
  if (auto made = makePlayable(vctx, root, path, data_dir, tools, *info, settings, playback);
      !made) {
    if (Cancelled(made.error())) return;
    ctx_.events.Emit(protocol::evt::kVideoNotPlayable, {},
                     problemData(root, path, made.error().message()));
    // The probe had succeeded, so its measurements are still good although the copy could not be
    // made.
    return originals_.ingestOriginalRow(root, path, info->width, info->height,
                                        info->captured_at);
  }
  // Comes before the ingest, which may queue the file for delivery at once. A missing store or a
  // failed write loses only the record of the copy, and the ingest still follows.
  if (const auto db = ctx_.store()) {
    if (auto st = db->SetPlayback(path, playback, info->duration_ms); !st) {
      ctx_.log.Error("video: SetPlayback failed", {{"path", path}, {"err", st.error()}});
    }
  }
  originals_.ingestOriginalRow(root, path, info->width, info->height, info->captured_at);
}

// Makes the copy in one of two ways: a remux when the streams can be kept as they are, otherwise a
// transcode with at most two attempts. Both write to the partial name and are renamed at the end,
// so `playback_path` never shows a half-written file; on failure, whatever was there before stays.
util::Status VideoWorker::makePlayable(const video::Context& vctx, const std::string& root,
                                       const std::string& path, const std::string& data_dir,
                                       const VideoToolState::Snapshot& tools,
                                       const video::Info& info, const RootAssoc& settings,
                                       const std::string& playback_path) {
  const std::string partial = PartialName(playback_path);
  const util::ScopedRemove partial_cleanup{partial};  // gone by then after success
  // Both names lie in the same folder, so the rename stays within one file system and replaces an
  // older copy in a single step.
  auto publish = [&]() -> util::Status {
    std::error_code ec;
    fs::rename(partial, playback_path, ec);
    if (ec) return util::Fail("rename " + partial + ": " + ec.message());
    return {};
  };

  const bool watermark = !settings.watermark.empty();
  // The watermark takes part in the choice because drawing it means encoding the frames anew,
  // which a remux does not do. A remux that fails is returned as the error; no transcode is tried
  // in its place.
  if (video::CanPassthrough(info, settings.vid_height, watermark)) {
    emitVideoProgress(ctx_, root, path, "remux", 0);
    if (auto st = video::Remux(vctx, tools.tools, path, partial); !st) return st;
    return publish();
  }

  video::Options options;
  options.output = partial;
  options.info = info;
  options.encoder = tools.caps.encoder;
  options.hwaccel = tools.caps.hwaccel;
  options.max_height = settings.vid_height;
  options.quality = settings.vid_quality;
  // Captures by reference, which holds because `options` and both transcodes end before this
  // method returns.
  options.on_progress = [&](int percent) {
    emitVideoProgress(ctx_, root, path, "transcode", percent);
  };
  // Set only once the layer file has been written, and declared outside the block so that the
  // cleanup below can name it.
  std::string layer;
  if (watermark) {
    // Rendered once at the first attempt's size and kept for the clamped one.
    const video::Size size = video::OutputSize(info, settings.vid_height);
    const std::string wm = (fs::path(data_dir) / kPreviewsDir / watermarkName(path)).string();
    if (auto st = writeWatermarkPNG(wm, size.width, size.height, settings); !st) {
      ctx_.log.Error("video: watermark layer failed", {{"path", path}, {"err", st.error()}});
    } else {
      layer = wm;
      options.watermark_png = wm;
    }
  }
  // Lives until the method returns, not just until the first attempt ends: the clamped retry reads
  // the same layer file.
  const util::ScopedRemove layer_cleanup{layer};

  emitVideoProgress(ctx_, root, path, "transcode", 0);
  auto first = video::Transcode(vctx, tools.tools, path, options);
  if (first) return publish();
  // A cancelled first attempt must not start a second one, which would hold up a shutdown with
  // another encode.
  if (Cancelled(first.error())) return first;
  ctx_.log.Warn("video: encoder refused the first attempt; retrying clamped",
                {{"path", path}, {"err", first.error()}});
  // Only this flag differs in the second attempt; the encoder, height limit, watermark and partial
  // path stay as they were. There is no third: its error goes to the caller, which reports the
  // video as not playable.
  options.clamped = true;
  if (auto second = video::Transcode(vctx, tools.tools, path, options); !second) return second;
  return publish();
}

// Repeats the poster and render steps of prepareVideo without touching the row or emitting events:
// errors, cancelled runs included, go back to the caller, who decides what they mean for the
// delivery.
util::Result<std::string> VideoWorker::companionStill(const store::File& row,
                                                      const std::string& preview_out,
                                                      const preview::Options& options) {
  const video::Context vctx = toolContext();
  const auto tools = ctx_.video_tools.capabilities(vctx, ctx_.log);
  if (tools.error) return util::Fail(*tools.error);
  // Placed beside the requested preview under a prefixed name, which keeps it apart from the
  // poster that prepareVideo writes and removes for the same video.
  const std::string poster =
      (fs::path(preview_out).parent_path() / (kCompanionPrefix + posterName(row.path))).string();
  const util::ScopedRemove poster_cleanup{poster};
  // The seek point comes from the duration kept in the row, which spares a run of the probe.
  if (auto made = video::Poster(vctx, tools.tools, row.path,
                                video::PosterSeekMs(row.duration_ms), poster);
      !made) {
    return util::Fail(made.error());
  }
  auto generated = preview::Generate(poster, preview_out, options);
  if (!generated) return util::Fail(generated.error());
  return std::move(generated->thumb_path);
}

}  // namespace engine
