#include "engine/core/preview_backlog.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

// Where each root's listing goes on, and when a root is done with: a root
// noted while it was listed is listed again from its start, one noted for
// another store starts over, and one left is forgotten.
TEST(PreviewBacklogTest, EachRootIsListedToItsEndAndAgainWhenNotedMeanwhile) {
  PreviewBacklog backlog;
  EXPECT_FALSE(backlog.next());
  backlog.note("/r", "/d");
  backlog.note("/r", "/d");

  auto page = backlog.next();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->root, "/r");
  EXPECT_EQ(page->after, "");
  EXPECT_FALSE(backlog.next()) << "one thread lists at a time";
  backlog.listed(*page, "/r/b.jpg", false);

  page = backlog.next();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->after, "/r/b.jpg") << "goes on where the page before ended";
  backlog.note("/r", "/d");  // a file that may sort before /r/b.jpg
  backlog.listed(*page, "/r/c.jpg", true);

  page = backlog.next();
  ASSERT_TRUE(page) << "noted while listed: listed again";
  EXPECT_EQ(page->after, "");
  backlog.listed(*page, "/r/c.jpg", true);
  EXPECT_TRUE(backlog.empty());

  backlog.note("/r", "/d");
  page = backlog.next();
  ASSERT_TRUE(page);
  backlog.listed(*page, "/r/x.jpg", false);
  backlog.note("/r", "/other");
  page = backlog.next();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->data_dir, "/other");
  EXPECT_EQ(page->after, "") << "another store's rows are listed from the start";
  backlog.leave(*page);
  EXPECT_TRUE(backlog.empty());
}

}  // namespace
}  // namespace engine
