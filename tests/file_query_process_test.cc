// What a host learns of single files by asking: the built engine and the
// local photo service, a root of photos that went up and photos that could
// not be previewed, asked about with `file` and `files`, before and after a
// restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "photo_service/service_process.h"
#include "support/engine_session.h"
#include "support/host_dirs.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;

constexpr char kToken[] = "tok-query-8d2e";
constexpr int kBroken = 3;

bool Is(const Json& e, std::string_view type) { return e.value("type", "") == type; }

class FileQueryProcessTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void SetUp() override {
    auto started = photoservice::ServiceProcess::Start(kToken, {});
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
    AddSample("camera-samples/Apple.jpg", "good.jpg");
    for (int i = 0; i < kBroken; ++i) {
      // A JPEG's start and nothing after: no preview can be made of it.
      const std::string path = root() + "/broken" + std::to_string(i) + ".jpg";
      std::ofstream(path, std::ios::binary) << std::string("\xFF\xD8\xFF\xE0", 4) << "cut short "
                                            << i;
      testsupport::Settle(path);
    }
  }

  void Start(EngineSession& s) {
    s.Send({{"type", "configure"},
            {"id", "c"},
            {"data", {{"dataDir", data_dir()}, {"apiBaseUrl", service_->url()}, {"accessToken", kToken}}}});
    s.Send({{"type", "watch"},
            {"id", "w"},
            {"data", {{"path", root()}, {"albumId", "album"}, {"folderId", "folder"}}}});
  }

  // The answer to `command`, sent with id "q".
  static Json Ask(EngineSession& s, Json command) {
    command["id"] = "q";
    s.Send(command);
    const auto events = s.UntilAnswer("q");
    EXPECT_FALSE(events.empty()) << "no answer to " << command.dump();
    return events.empty() ? Json() : events.back();
  }

  static Json File(EngineSession& s, const std::string& path) {
    return Ask(s, {{"type", "file"}, {"data", {{"path", path}}}});
  }

  // Every page of `files` for the root in `state`, `limit` files a page.
  std::vector<Json> Pages(EngineSession& s, const std::string& state, int limit) {
    std::vector<Json> pages;
    Json data = {{"root", root()}, {"state", state}, {"limit", limit}};
    for (int i = 0; i < 10; ++i) {
      const Json page = Ask(s, {{"type", "files"}, {"data", data}});
      EXPECT_TRUE(Is(page, "files")) << page.dump();
      pages.push_back(page);
      if (!page["data"].contains("next")) break;
      data["after"] = page["data"]["next"];
    }
    return pages;
  }

  // What a broken photo's answer must say, whichever run gives it.
  void ExpectFailedPreview(const Json& answer, const std::string& path) {
    ASSERT_TRUE(Is(answer, "file")) << answer.dump();
    const Json& d = answer["data"];
    EXPECT_EQ(d["path"], path);
    EXPECT_EQ(d["status"], "failed");
    EXPECT_EQ(d["owed"], Json::parse(R"([{"what":"photo","albumId":"album","folderId":"folder",)"
                                     R"("ownPhoto":true,"state":"failed"}])"));
    ASSERT_TRUE(d.contains("lastError")) << d.dump();
    EXPECT_EQ(d["lastError"]["type"], "preview.failed");
    EXPECT_NE(d["lastError"]["reason"], "");
  }

  std::unique_ptr<photoservice::ServiceProcess> service_;
};

TEST_F(FileQueryProcessTest, AFileAndARootsFailuresAreAnsweredWithTheirReasons) {
  const std::string good = root() + "/good.jpg";
  const std::string broken = root() + "/broken0.jpg";
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "as it happened");
    EngineSession s;
    Start(s);
    const auto events = s.Until(
        [](const Json& e) { return Is(e, "root.idle"); }, 120s);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(Is(events.back(), "root.idle")) << "the root never became idle";

    // A photo the service holds whole owes nothing, and names the files it
    // keeps: its thumbnail, its preview let go once sent.
    const Json up = File(s, good);
    ASSERT_TRUE(Is(up, "file")) << up.dump();
    EXPECT_EQ(up["data"]["status"], "uploaded");
    EXPECT_EQ(up["data"]["owed"], Json::array());
    EXPECT_NE(up["data"].value("photoId", ""), "");
    EXPECT_FALSE(up["data"].contains("previewPath")) << up.dump();
    EXPECT_TRUE(fs::exists(up["data"].value("thumbPath", "")));
    EXPECT_FALSE(up["data"].contains("lastError"));

    ExpectFailedPreview(File(s, broken), broken);

    // The root's failed files, a page at a time, each once, with no page
    // left empty at the end.
    std::set<std::string> listed;
    const auto pages = Pages(s, "failed", 2);
    ASSERT_EQ(pages.size(), 2u);
    for (const Json& page : pages) {
      EXPECT_FALSE(page["data"]["files"].empty());
      for (const Json& f : page["data"]["files"]) {
        ExpectFailedPreview(Json{{"type", "file"}, {"data", f}}, f["path"]);
        EXPECT_TRUE(listed.insert(f["path"]).second) << "listed twice: " << f["path"];
      }
    }
    EXPECT_EQ(listed.size(), static_cast<size_t>(kBroken));
    EXPECT_EQ(Pages(s, "due", 0).front()["data"]["files"], Json::array()) << "nothing is due";

    // Questions that cannot be answered say why, and change nothing.
    struct Bad {
      Json command;
      std::string message;
    };
    const Bad bad[] = {
        {{{"type", "file"}, {"data", {{"path", root() + "/never.jpg"}}}}, "not a file the engine"},
        {{{"type", "files"}, {"data", {{"root", root()}, {"state", "lost"}}}}, "state:"},
        {{{"type", "files"}, {"data", {{"root", root()}, {"limit", 5000}}}}, "limit:"},
        {{{"type", "files"}, {"data", {{"root", root() + "/elsewhere"}}}}, "not a watched root"},
    };
    for (const Bad& b : bad) {
      const Json answer = Ask(s, b.command);
      ASSERT_TRUE(Is(answer, "error")) << answer.dump();
      EXPECT_NE(answer["data"]["message"].get<std::string>().find(b.message), std::string::npos)
          << answer.dump();
    }
    EXPECT_EQ(s.Finish(), 0);
  }
}

}  // namespace
