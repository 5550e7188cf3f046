// A root inside another, through the built engine and the local photo
// service: each file belongs to the innermost watched root, whichever was
// watched first, goes to that root's folder once, and is taken back by the
// outer root when the inner one is unwatched; unwatching one root, or a
// folder that never was one, leaves the other following its folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "photo_service/service_process.h"
#include "support/engine_session.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;

constexpr char kToken[] = "tok-nested-71c2";

// What a case does, in order; each step waits for root.idle of `idle`.
struct Step {
  enum Kind { kWatch, kUnwatch, kAdd } kind;
  std::string rel;                // below the outer root: "" the outer root itself, or a file
  std::vector<std::string> idle;  // "outer", "inner"
};

class NestedRootsTest : public testing::Test {
 protected:
  std::string outer() const { return tmp_.Join("outer"); }
  std::string inner() const { return tmp_.Join("outer/inner"); }
  std::string At(const std::string& rel) const {
    return rel.empty() ? outer() : outer() + "/" + rel;
  }
  // The root a test names by its tag.
  std::string Root(const std::string& tag) const { return tag == "outer" ? outer() : inner(); }
  static std::string FolderOf(const std::string& root_tag) { return "folder-" + root_tag; }

  // Two photos of the outer root's own, three in the inner root's folder
  // (one a folder deeper), each a picture of its own.
  void Lay() {
    next_sample_ = 0;
    fs::create_directories(inner() + "/deeper");
    Add("o1.jpg");
    Add("o2.jpg");
    Add("inner/i1.jpg");
    Add("inner/i2.jpg");
    Add("inner/deeper/i3.jpg");
  }

  void Add(const std::string& rel) {
    const int n = next_sample_++;
    const std::string sample = std::string("exif-orientation/") +
                               (n < 9 ? "Portrait_" : "Landscape_") + std::to_string(n % 9) +
                               ".jpg";
    testsupport::PlaceSample(sample, At(rel));
  }

  Json Configure() const {
    return {{"type", "configure"},
            {"id", "c"},
            {"data",
             {{"dataDir", tmp_.Join("data")},
              {"apiBaseUrl", service_->url()},
              {"accessToken", kToken}}}};
  }

  void StartService() {
    auto started = photoservice::ServiceProcess::Start(kToken);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  // A watch of the root tagged "outer" or "inner" into its own folder.
  Json Watch(const std::string& tag, const std::string& id) const {
    return {{"type", "watch"},
            {"id", id},
            {"data", {{"path", Root(tag)}, {"albumId", "album"}, {"folderId", FolderOf(tag)}}}};
  }

  // Waits for root.idle of every root in `roots`; the events until then.
  static std::vector<Json> UntilIdle(EngineSession& s, std::set<std::string> roots) {
    auto events = s.Until(
        [&roots](const Json& e) {
          if (e["type"] == "root.idle") roots.erase(e["data"]["root"].get<std::string>());
          return roots.empty();
        },
        180s);
    EXPECT_TRUE(roots.empty()) << "never idle: " << *roots.begin();
    return events;
  }

  // The file names of the service's photos in each folder, sorted, repeats kept.
  std::map<std::string, std::vector<std::string>> PhotosByFolder() {
    std::map<std::string, std::vector<std::string>> out;
    const auto state = service_->State();
    EXPECT_TRUE(state) << state.error().message();
    if (!state) return out;
    for (const Json& p : (*state)["photos"]) {
      out[p["folder"].get<std::string>()].push_back(p["filename"].get<std::string>());
    }
    for (auto& [folder, names] : out) std::sort(names.begin(), names.end());
    return out;
  }

  testsupport::TempDir tmp_;
  int next_sample_ = 0;
  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// Per file name, the root a case expects an event to name: "outer" for the
// outer root's own files, `inner_files` for the three in the inner folder,
// and `added` for new.jpg when a case adds it.
std::map<std::string, std::string> Told(const std::string& inner_files,
                                        const std::string& added = "") {
  std::map<std::string, std::string> out = {{"o1.jpg", "outer"},
                                            {"o2.jpg", "outer"},
                                            {"i1.jpg", inner_files},
                                            {"i2.jpg", inner_files},
                                            {"i3.jpg", inner_files}};
  if (!added.empty()) out["new.jpg"] = added;
  return out;
}

TEST_F(NestedRootsTest, EachFileBelongsToItsInnermostWatchedRoot) {
  using S = Step;
  const struct {
    const char* name;
    std::vector<Step> steps;
    // Per folder, the file names of its photos.
    std::map<std::string, std::vector<std::string>> photos;
    // Per file name, the root ("outer"/"inner") its file.discovered and its
    // latest upload.complete named; absent: never told.
    std::map<std::string, std::string> discovered_in, uploaded_in;
    // Each watched root at the end with its files found (all uploaded).
    std::map<std::string, int> found;
    std::vector<std::string> never_told;  // file names no event may name
  } cases[] = {
      {"outer then inner: the inner files pass to the inner root and its folder",
       {{S::kWatch, "", {"outer"}}, {S::kWatch, "inner", {"inner"}}},
       {{"folder-outer", {"i1.jpg", "i2.jpg", "i3.jpg", "o1.jpg", "o2.jpg"}},
        {"folder-inner", {"i1.jpg", "i2.jpg", "i3.jpg"}}},
       Told("outer"),
       Told("inner"),
       {{"outer", 2}, {"inner", 3}},
       {}},
      {"inner then outer: the outer walk leaves the inner folder alone",
       {{S::kWatch, "inner", {"inner"}}, {S::kWatch, "", {"outer"}}},
       {{"folder-outer", {"o1.jpg", "o2.jpg"}}, {"folder-inner", {"i1.jpg", "i2.jpg", "i3.jpg"}}},
       Told("inner"),
       Told("inner"),
       {{"outer", 2}, {"inner", 3}},
       {}},
      {"inner unwatched: the outer root takes its folder back and follows it",
       {{S::kWatch, "inner", {"inner"}},
        {S::kWatch, "", {"outer"}},
        {S::kUnwatch, "inner", {"outer"}},
        {S::kAdd, "inner/deeper/new.jpg", {"outer"}}},
       {{"folder-outer", {"i1.jpg", "i2.jpg", "i3.jpg", "new.jpg", "o1.jpg", "o2.jpg"}},
        {"folder-inner", {"i1.jpg", "i2.jpg", "i3.jpg"}}},
       Told("inner", "outer"),
       Told("outer", "outer"),
       {{"outer", 6}},
       {}},
      {"outer unwatched: the inner root still follows its folders",
       {{S::kWatch, "", {"outer"}},
        {S::kWatch, "inner", {"inner"}},
        {S::kUnwatch, "", {}},
        // Written first: were the outer root still followed, it would come first.
        {S::kAdd, "o3.jpg", {}},
        {S::kAdd, "inner/deeper/new.jpg", {"inner"}}},
       {{"folder-outer", {"i1.jpg", "i2.jpg", "i3.jpg", "o1.jpg", "o2.jpg"}},
        {"folder-inner", {"i1.jpg", "i2.jpg", "i3.jpg", "new.jpg"}}},
       Told("outer", "inner"),
       Told("inner", "inner"),
       {{"inner", 4}},
       {"o3.jpg"}},
      {"a subfolder that never was a root unwatched: its root still follows it",
       {{S::kWatch, "", {"outer"}},
        {S::kUnwatch, "inner", {}},
        {S::kAdd, "inner/deeper/new.jpg", {"outer"}}},
       {{"folder-outer", {"i1.jpg", "i2.jpg", "i3.jpg", "new.jpg", "o1.jpg", "o2.jpg"}}},
       Told("outer", "outer"),
       Told("outer", "outer"),
       {{"outer", 6}},
       {}},
  };
  const auto failures = [] {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int failed_before = failures();
    fs::remove_all(tmp_.path());
    fs::create_directories(tmp_.path());
    StartService();
    Lay();

    EngineSession s;
    s.Send(Configure());
    std::vector<Json> events = s.UntilAnswer("c", 30s);
    int n = 0;
    for (const Step& step : c.steps) {
      const std::string id = "step" + std::to_string(n++);
      if (step.kind == Step::kAdd) {
        Add(step.rel);
      } else {
        const std::string tag = step.rel.empty() ? "outer" : "inner";
        s.Send(step.kind == Step::kWatch
                   ? Watch(tag, id)
                   : Json{{"type", "unwatch"}, {"id", id}, {"data", {{"path", At(step.rel)}}}});
        const auto answer = s.UntilAnswer(id, 30s);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer.back()["type"], step.kind == Step::kWatch ? "watching" : "unwatched");
        EXPECT_EQ(answer.back()["data"]["path"], At(step.rel));
        events.insert(events.end(), answer.begin(), answer.end());
      }
      std::set<std::string> idle;
      for (const std::string& tag : step.idle) idle.insert(Root(tag));
      if (!idle.empty()) {
        const auto more = UntilIdle(s, idle);
        events.insert(events.end(), more.begin(), more.end());
      }
    }
    s.Send({{"type", "status"}, {"id", "st"}});
    const auto answer = s.UntilAnswer("st", 30s);
    ASSERT_FALSE(answer.empty());
    events.insert(events.end(), answer.begin(), answer.end());

    // What the host was told: which root found each file and sent it.
    std::map<std::string, std::string> discovered_in, uploaded_in;
    std::map<std::string, Json> last_progress;
    const auto tag_of = [this](const Json& root) -> std::string {
      return root == outer() ? "outer" : root == inner() ? "inner" : root.dump();
    };
    for (const Json& e : events) {
      const Json& d = e.contains("data") ? e["data"] : Json::object();
      if (d.contains("path") && d["path"].is_string()) {
        const std::string name = fs::path(d["path"].get<std::string>()).filename();
        for (const std::string& never : c.never_told) EXPECT_NE(name, never) << e.dump();
      }
      if (e["type"] == "file.discovered") {
        const std::string name = fs::path(d["path"].get<std::string>()).filename();
        EXPECT_FALSE(discovered_in.contains(name)) << "discovered twice: " << e.dump();
        discovered_in[name] = tag_of(d["root"]);
      } else if (e["type"] == "upload.complete") {
        uploaded_in[fs::path(d["path"].get<std::string>()).filename()] = tag_of(d["root"]);
      } else if (e["type"] == "upload.progress") {
        last_progress[d["root"].get<std::string>()] = d;
      }
      EXPECT_NE(e["type"], "file.removed") << e.dump();
      EXPECT_NE(e["type"], "upload.failed") << e.dump();
    }
    EXPECT_EQ(discovered_in, c.discovered_in);
    EXPECT_EQ(uploaded_in, c.uploaded_in);

    // The counters: each root done, counting its own files only, and the
    // last upload.progress it sent saying the same.
    const Json& roots = answer.back()["data"]["roots"];
    std::map<std::string, int> found;
    for (const Json& r : roots) {
      const std::string tag = tag_of(r["root"]);
      SCOPED_TRACE(tag);
      found[tag] = r["counts"]["found"].get<int>();
      EXPECT_EQ(r["state"], "idle") << r.dump();
      EXPECT_EQ(r["counts"]["uploaded"], r["counts"]["found"]) << r.dump();
      EXPECT_EQ(r["counts"]["pending"], 0) << r.dump();
      const std::string path = r["root"].get<std::string>();
      ASSERT_TRUE(last_progress.contains(path)) << r.dump();
      const Json& p = last_progress.at(path);
      for (const char* key : {"found", "uploaded", "duplicates", "failed", "pending"}) {
        EXPECT_EQ(p[key], r["counts"][key]) << key << ": " << p.dump();
      }
    }
    EXPECT_EQ(found, c.found);

    // At the service: each file once in its root's folder (a folder that
    // held a file before its root changed keeps that photo).
    EXPECT_EQ(PhotosByFolder(), c.photos);
    EXPECT_EQ(s.Finish(), 0);
    if (failures() != failed_before) {
      for (const Json& e : events) fprintf(stderr, "%s\n", e.dump().c_str());
      fprintf(stderr, "%s\n", s.Log().c_str());
    }
  }
}

// A root the host no longer watches after a restart leaves its folder to
// the watched root around it: its files are that root's, counted and sent
// into its folder, without being discovered again.
TEST_F(NestedRootsTest, AnInnerRootNotWatchedAfterARestartLeavesItsFilesToTheOuterRoot) {
  StartService();
  Lay();
  {
    EngineSession s;
    s.Send(Configure());
    s.Send(Watch("inner", "wi"));
    s.Send(Watch("outer", "wo"));
    UntilIdle(s, {inner(), outer()});
    ASSERT_EQ(s.Finish(), 0);
  }
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch("outer", "wo"));
  auto events = UntilIdle(s, {outer()});
  s.Send({{"type", "status"}, {"id", "st"}});
  const auto answer = s.UntilAnswer("st", 30s);
  ASSERT_FALSE(answer.empty());
  std::set<std::string> sent;
  for (const Json& e : events) {
    EXPECT_NE(e["type"], "file.discovered") << e.dump();
    EXPECT_NE(e["type"], "file.removed") << e.dump();
    if (e["type"] == "upload.complete") {
      EXPECT_EQ(e["data"]["root"], outer()) << e.dump();
      sent.insert(fs::path(e["data"]["path"].get<std::string>()).filename());
    }
  }
  EXPECT_EQ(sent, (std::set<std::string>{"i1.jpg", "i2.jpg", "i3.jpg"}));
  const Json& roots = answer.back()["data"]["roots"];
  ASSERT_EQ(roots.size(), 1u) << roots.dump();
  EXPECT_EQ(roots[0]["counts"]["found"], 5) << roots.dump();
  EXPECT_EQ(roots[0]["counts"]["uploaded"], 5) << roots.dump();
  EXPECT_EQ(roots[0]["state"], "idle") << roots.dump();
  const std::map<std::string, std::vector<std::string>> want = {
      {"folder-outer", {"i1.jpg", "i2.jpg", "i3.jpg", "o1.jpg", "o2.jpg"}},
      {"folder-inner", {"i1.jpg", "i2.jpg", "i3.jpg"}}};
  EXPECT_EQ(PhotosByFolder(), want);
  EXPECT_EQ(s.Finish(), 0);
  if (HasFailure()) fprintf(stderr, "%s\n", s.Log().c_str());
}

}  // namespace
