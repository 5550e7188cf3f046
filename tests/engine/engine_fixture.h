// The engine's parts over a real store, with the event stream and log kept
// in memory, and optionally the local photo service: the base of the
// component tests of the workers.
#ifndef SYNC_ENGINE_TESTS_ENGINE_ENGINE_FIXTURE_H_
#define SYNC_ENGINE_TESTS_ENGINE_ENGINE_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "engine/core/context.h"
#include "engine/sending/failures.h"
#include "engine/sending/retry.h"
#include "ipc/writer.h"
#include "photo_service/service_process.h"
#include "store/status.h"
#include "util/file_info.h"
#include "support/temp_dir.h"
#include "util/stream.h"

namespace engine {

class EngineFixture : public testing::Test {
 protected:
  using Json = nlohmann::json;
  static constexpr char kToken[] = "component-token";

  // A store in the temporary directory, "root" and "data/previews" made,
  // the retry timer never firing within a test.
  void SetUp() override {
    auto db = store::Store::Open(tmp_.Join("sync-engine.db"));
    ASSERT_TRUE(db) << db.error().message();
    ctx_.setStore(std::shared_ptr<store::Store>(std::move(*db)));
    settings_.retry_backoff_base = std::chrono::hours(1);
    std::filesystem::create_directories(tmp_.Join("data/previews"));
    std::filesystem::create_directories(root_);
    ctx_.data_dir = data_dir_;
  }

  void TearDown() override {
    retry_.stopTimer();
    ctx_.requestShutdown();
    ctx_.store()->Close();
  }

  // Starts the local photo service and gives the context a client of it
  // that retries quickly.
  void StartService(const std::vector<std::string>& args = {}) {
    auto started = photoservice::ServiceProcess::Start(kToken, args);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
    ctx_.config.setClient(api::NewClient(
        service_->url(), kToken,
        api::ClientOptions{4, std::chrono::milliseconds(1), std::chrono::seconds(30), nullptr,
                           ctx_.reachability}));
  }

  store::Store& db() { return *ctx_.store(); }
  store::File Row(const std::string& path) {
    return db().Get(path).value().value_or(store::File{});
  }

  // Size, time and identity of the file at `f.path`, as a scan reads them.
  static void FillStat(store::File& f) {
    const auto info = util::StatFile(f.path);
    EXPECT_TRUE(info) << f.path;
    f.size = info ? info->size : 0;
    f.mod_time_ns = info ? info->mod_time_ns : 0;
    f.device = info ? info->device : 0;
    f.inode = info ? info->inode : 0;
  }

  // A "discovered" row for a file already in the root, as a scan leaves it.
  store::File AddDiscoveredRow(const std::string& path, const std::string& album = "A",
                               const std::string& folder = "F") {
    store::File f;
    f.path = path;
    f.root = root_;
    f.rel_path = std::filesystem::path(path).lexically_relative(root_).string();
    FillStat(f);
    f.status = std::string(store::status::kDiscovered);
    f.album_id = album;
    f.folder_id = folder;
    EXPECT_TRUE(db().Upsert(f));
    return Row(path);
  }

  // Events written since the last call. "root.idle", which follows any
  // progress that finds a root done, is left out: what a worker says is
  // checked here, a root's state through the process tests.
  std::vector<Json> TakeEvents() {
    std::vector<Json> out;
    const std::string all = out_.contents();
    std::istringstream lines(all.substr(events_read_));
    events_read_ = all.size();
    for (std::string line; std::getline(lines, line);) {
      Json event = Json::parse(line);
      if (event.value("type", "") != "root.idle") out.push_back(std::move(event));
    }
    return out;
  }

  static std::vector<std::string> Types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e["type"]);
    return out;
  }

  // The service's requests to `endpoint` ("" for all).
  std::vector<Json> Requests(const std::string& endpoint) {
    return service_->RequestsTo(endpoint);
  }

  static Json Body(const Json& request) {
    const Json& b = request["body"];
    return b.is_string() ? Json::parse(b.get<std::string>()) : b;
  }

  Json Photo(const std::string& id) {
    const auto state = service_->State();
    for (const Json& p : (*state)["photos"]) {
      if (p["id"] == id) return p;
    }
    return Json();
  }

  // The names in a folder of the data directory.
  std::vector<std::string> DataFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir_ + "/" + dir, ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir tmp_;
  std::string root_ = tmp_.Join("root");
  std::string data_dir_ = tmp_.Join("data");
  std::unique_ptr<photoservice::ServiceProcess> service_;
  util::StringOutputStream out_;
  size_t events_read_ = 0;
  util::StringOutputStream log_out_;
  util::Logger log_{&log_out_};
  ipc::Writer writer_{&out_};
  Events events_{&writer_, &log_};
  Settings settings_;
  Context ctx_{log_, events_, settings_};
  RetryScheduler retry_{ctx_, [] {}};
  Failures failures_{ctx_, retry_};
};

}  // namespace engine

#endif  // SYNC_ENGINE_TESTS_ENGINE_ENGINE_FIXTURE_H_
