// Opening files the store cannot use, and what survives a crash.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "store/store.h"
#include "support/store/direct_db.h"
#include "support/temp_dir.h"

namespace store {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The iterator's own descriptor is counted as well, in each call alike, so two results can be
// compared though neither is the exact number.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Everything in `dir`, name and contents, to prove a failed Open left it as it was.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by file name, so the order in which the directory is listed doesn't matter, and a
  // journal or other file left beside the database shows up as an extra entry.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = testsupport::ReadFile(entry.path());
  }
  return files;
}

// Only `path` gets a value, so `columns` must contain it and may leave out anything else. The row
// makes it a table with content that a failed Open could damage.
void makeCoreLessTable(const std::string& path, const std::string& columns) {
  DirectDb db(path);
  ASSERT_TRUE(db.Exec("CREATE TABLE files (" + columns + ")"));
  ASSERT_TRUE(db.Exec("INSERT INTO files (path) VALUES ('/r/a.jpg')"));
}

TEST(StoreOpenTest, UnusableFilesFailWithTheDriversErrorAndStayUntouched) {
  struct Case {
    std::string name;
    std::string relative_path;                      // inside the test's directory
    std::function<void(const std::string&)> setup;  // given the database path
    std::string error;
  };
  const Case cases[] = {
      {"missing data directory", "absent/sync-engine.db", [](const std::string&) {},
       "unable to open database file"},
      {"not a database", "sync-engine.db",
       [](const std::string& path) {
         std::ofstream(path) << std::string(8192, 'x') << "these are not the pages of a database";
       },
       "file is not a database"},
      {"table without status, size and the rest", "sync-engine.db",
       [](const std::string& path) { makeCoreLessTable(path, "path TEXT PRIMARY KEY, root TEXT"); },
       "no such column: status"},
      {"table without status", "sync-engine.db",
       [](const std::string& path) {
         // Everything the previous case lacks except the status column, so the error can't come
         // from another missing column.
         makeCoreLessTable(path,
                           "path TEXT PRIMARY KEY, root TEXT, rel_path TEXT, size INTEGER, "
                           "mod_time_ns INTEGER, created_at INTEGER, updated_at INTEGER");
       },
       "no such column: status"},
      {"table without root", "sync-engine.db",
       [](const std::string& path) {
         makeCoreLessTable(path, "path TEXT PRIMARY KEY, root_dir TEXT");
       },
       "no such column: root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join(c.relative_path);
    c.setup(path);
    // Taken after the setup, so the files it made are part of the state that must not change.
    const auto before = snapshot(dir.path());
    const size_t fds = openDescriptors();

    auto store = Store::Open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), c.error);
    // A connection left open by the failed Open would show here as an extra descriptor.
    EXPECT_EQ(openDescriptors(), fds);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// Root ignores file permissions, so the read-only case runs as an ordinary
// user in a child process when the tests run as root.
TEST(StoreOpenTest, ReadOnlyDatabaseFailsAndStaysUntouched) {
  TempDir dir;
  const std::string path = dir.Join("sync-engine.db");
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Upsert(File{.path = "/r/a.jpg", .root = "/r", .rel_path = "a.jpg"}));
    ASSERT_TRUE((*store)->Close());
  }
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // The directory is locked too, so no journal can be created next to the database.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  const auto before = snapshot(dir.path());

  auto attempt = [&]() -> std::string {
    auto store = Store::Open(path);
    return store ? "opened" : store.error().message();
  };
  std::string result;
  if (geteuid() != 0) {
    result = attempt();
  } else {
    // The child's verdict travels back as text through this pipe, since its memory is not shared
    // with the parent.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fds[0]);
      std::string message = "cannot drop privileges";
      // The group goes first: once the user id is given up, the process may no longer change its
      // group.
      if (setgid(65534) == 0 && setuid(65534) == 0) {
        // Tells a directory the new user can't enter from a real refusal by Open; the parent skips
        // the test on "unreachable".
        message = access(path.c_str(), R_OK) == 0 ? attempt() : "unreachable";
      }
      (void)!write(pipe_fds[1], message.data(), message.size());
      // Leaves without running the destructors and exit handlers the child inherited from the test
      // process.
      _exit(0);
    }
    // Without this the parent would itself hold a write end, and the read below would never see
    // the end of the data.
    close(pipe_fds[1]);
    char buffer[256];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (result == "unreachable") GTEST_SKIP() << "test directory not readable by other users";
  }
  EXPECT_EQ(result, "attempt to write a readonly database");
  // Gives the directory back its write permission, without which its entries could not be deleted.
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(snapshot(dir.path()), before);
}

// A committed row must survive the process dying at any moment after the
// call returned, without Close.
TEST(StoreOpenTest, CommittedRowsSurviveAKilledProcess) {
  TempDir dir;
  const std::string path = dir.Join("sync-engine.db");
  constexpr int kRows = 50;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opened after the fork, because an SQLite connection must not be carried into a child
    // process.
    auto store = Store::Open(path);
    if (!store) _exit(1);
    for (int i = 0; i < kRows; ++i) {
      const std::string p = "/r/" + std::to_string(i) + ".jpg";
      if (!(*store)->Upsert(File{.path = p, .root = "/r", .rel_path = p.substr(3)})) _exit(2);
      if (i % 2 == 0 && !(*store)->SetUploaded(p, "photo-" + std::to_string(i))) _exit(3);
    }
    // SIGKILL can't be caught, so no destructor and no Close runs. The exit codes 1 to 4 around it
    // tell which step went wrong when the child ends in another way.
    kill(getpid(), SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message();
  for (int i = 0; i < kRows; ++i) {
    auto row = (*store)->Get("/r/" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(row && *row) << i;
    EXPECT_EQ((*row)->photo_id, i % 2 == 0 ? "photo-" + std::to_string(i) : "");
  }
  auto counts = (*store)->Counts("/r");
  ASSERT_TRUE(counts);
  // 50 rows found and 25 distinct photos, one for each even index; none are duplicates or failed.
  EXPECT_EQ(*counts, (RootCounts{kRows, kRows / 2, 0, 0}));
}

// A database path is a file name, never a URI with options.
TEST(StoreOpenTest, DatabasePathIsTakenLiterally) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  // The first name is relative, so it resolves against the current directory, which must be the
  // temporary one.
  fs::current_path(dir.path());
  const std::string names[] = {"file:state.db?mode=memory", dir.Join("we?ird#name;'x'.db")};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto store = Store::Open(name);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Upsert(File{.path = "/r/a.jpg", .root = "/r"}));
    ASSERT_TRUE((*store)->Close());
    // Read as a URI, the first name would ask for a database in memory and leave no such file on
    // disk.
    EXPECT_TRUE(fs::exists(dir.path() / fs::path(name).filename()));
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace store
