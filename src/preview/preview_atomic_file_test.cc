/*
 * Tests AtomicFile's life from Create through Write to Commit, or to destruction without a commit,
 * and checks what each path leaves in the directory. The tests work in their own TempDir, so a
 * full listing can show that no temporary file stayed behind. One test races several writers for a
 * single destination, and another runs util::MakeDirectories, on which Create relies, over good
 * and bad paths.
 */
#include "preview/preview_atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "support/preview/render_pictures.h"
#include "support/temp_dir.h"
#include "util/directories.h"

namespace preview {
namespace {

using rendertest::ListDir;

TEST(AtomicFileTest, TemporaryBesideDestinationUntilCommit) {
  testsupport::TempDir tmp;
  const std::string dest = tmp.Join("previews/x.jpg");
  auto file = AtomicFile::Create(dest);
  ASSERT_TRUE(file) << file.error().message();
  const std::string temp = file->temp_path();
  const std::string prefix = tmp.Join("previews/x.jpg.tmp-");
  // Matching the whole prefix also shows that the file lies in the destination's own directory, so
  // the commit is a rename within it.
  ASSERT_EQ(temp.substr(0, prefix.size()), prefix);
  const std::string suffix = temp.substr(prefix.size());
  EXPECT_FALSE(suffix.empty());
  EXPECT_TRUE(std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isxdigit(c); }))
      << temp;
  struct stat st;
  ASSERT_EQ(stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(file->Write("hello "));
  ASSERT_TRUE(file->Write("world"));
  // Nothing is visible under the destination name before the commit.
  EXPECT_EQ(ListDir(tmp.Join("previews")).size(), 1u);
  ASSERT_TRUE(file->Commit());
  EXPECT_EQ(testsupport::ReadFile(dest), "hello world");
  EXPECT_EQ(ListDir(tmp.Join("previews")), std::vector<std::string>{"x.jpg"});
}

TEST(AtomicFileTest, AbandonedFileLeavesNothing) {
  testsupport::TempDir tmp;
  const std::string dest = tmp.WriteFile("d/x.jpg", "old");
  {
    // The inner scope ends the file's life before the checks, so its destructor has run without a
    // Commit.
    auto file = AtomicFile::Create(dest);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("partial"));
  }
  EXPECT_EQ(ListDir(tmp.Join("d")), std::vector<std::string>{"x.jpg"});
  EXPECT_EQ(testsupport::ReadFile(dest), "old");
}

TEST(AtomicFileTest, CommitFailureRemovesTemporary) {
  testsupport::TempDir tmp;
  // Renaming a file over a non-empty directory fails.
  const std::string dest = tmp.Join("d/x.jpg");
  // The file inside makes x.jpg a non-empty directory. Create still succeeds, because the
  // temporary file goes beside it, in d.
  tmp.WriteFile("d/x.jpg/inside", "x");
  auto file = AtomicFile::Create(dest);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("data"));
  auto ok = file->Commit();
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().message().find("rename "), std::string::npos) << ok.error().message();
  EXPECT_EQ(ListDir(tmp.Join("d")), std::vector<std::string>{"x.jpg"});
}

TEST(AtomicFileTest, MakeDirectories) {
  testsupport::TempDir tmp;
  tmp.WriteFile("file", "x");
  struct Case {
    std::string dir;
    bool ok;
  } const cases[] = {
      {tmp.Join("new/nested/deep"), true}, {tmp.Join("new/nested/deep"), true},  // existing is fine
      {tmp.Join("new//double/"), true},    {tmp.Join("file"), false},
      {tmp.Join("file/below"), false},
  };
  for (const auto& c : cases) {
    auto ok = util::MakeDirectories(c.dir);
    EXPECT_EQ(static_cast<bool>(ok), c.ok) << c.dir << (ok ? "" : ": " + ok.error().message());
  }
}

TEST(AtomicFileTest, ConcurrentWritersNeverMixTheirBytes) {
  testsupport::TempDir tmp;
  const std::string dest = tmp.Join("x.jpg");
  std::vector<std::string> contents;
  // Each writer gets 64 KiB of its own letter, 'a' to 'h', so a mix of two writers would equal
  // none of the strings.
  for (int i = 0; i < 8; ++i)
    contents.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
  std::vector<std::jthread> writers;
  for (const auto& c : contents) {
    // The references stay valid because contents is complete before the first thread starts and is
    // destroyed after writers.
    writers.emplace_back([&dest, &c] {
      for (int round = 0; round < 5; ++round) {
        auto file = AtomicFile::Create(dest);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->Write(c));
        ASSERT_TRUE(file->Commit());
      }
    });
  }
  // Destroying a jthread joins it, so all 40 rounds are over before the file is read.
  writers.clear();
  const std::string final = testsupport::ReadFile(dest);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end());
  EXPECT_EQ(ListDir(tmp.path().string()), std::vector<std::string>{"x.jpg"});
}

}  // namespace
}  // namespace preview
