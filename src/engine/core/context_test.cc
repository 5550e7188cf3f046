/*
 * Checks which queue each file name is sent to, and that an upload offered before a client is set
 * is not queued.
 */
#include "engine/core/context.h"

#include <gtest/gtest.h>

#include "ipc/writer.h"

namespace engine {
namespace {

TEST(ContextTest, VideosGoToTheVideoQueueEverythingElseToThePreviewQueue) {
  util::StringOutputStream out;
  util::Logger log(&out);
  ipc::Writer writer(&out);
  Events events(&writer, &log);
  Settings settings;
  Context ctx(log, events, settings);
  // The upper-case .MOV must be taken for a video just as the lower-case .mp4 is.
  for (const char* path : {"/r/a.jpg", "/r/b.CR3", "/r/c.MOV", "/r/d.mp4", "/r/e.heic", "/r/f.braw"}) {
    ctx.enqueuePreview("/r", path, "/data");
  }
  std::vector<std::string> previews, videos;
  while (auto job = ctx.preview_jobs.TryTake()) previews.push_back(job->path);
  while (auto job = ctx.video_jobs.TryTake()) videos.push_back(job->path);
  EXPECT_EQ(previews, (std::vector<std::string>{"/r/a.jpg", "/r/b.CR3", "/r/e.heic"}));
  EXPECT_EQ(videos, (std::vector<std::string>{"/r/c.MOV", "/r/d.mp4", "/r/f.braw"}));

  // Uploads wait for a client and for every pause to be lifted.
  ctx.enqueueUpload("/r/a.jpg");
  // No client was installed, so uploadsOpen() is false although no pause is set.
  EXPECT_EQ(ctx.upload_jobs.queued(), 0u);
}

}  // namespace
}  // namespace engine
