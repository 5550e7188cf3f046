/*
 * Checks ownership and nesting on a small tree of watched roots, first whole and then with the
 * middle root unwatched.
 */
#include "engine/core/root_config.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

// Roots nest by whole path elements; a root unwatched owns nothing, and the
// root around it owns its folder again.
TEST(RootConfigTest, EachPathIsOwnedByItsInnermostWatchedRoot) {
  RootConfig config;
  for (const char* root : {"/w/a", "/w/a/b", "/w/a/b/c", "/w/x"}) config.watchRoot(root, {});
  const struct {
    const char* path;
    const char* owner;
  } cases[] = {
      {"/w/a/b/c/p.jpg", "/w/a/b/c"}, {"/w/a/b/p.jpg", "/w/a/b"}, {"/w/a/bc/p.jpg", "/w/a"},
      {"/w/a/b", "/w/a/b"},           {"/w/x/p.jpg", "/w/x"},     {"/w/p.jpg", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(config.ownerOf(c.path), c.owner) << c.path;
  EXPECT_EQ(config.watchedInside("/w/a"), (std::vector<std::string>{"/w/a/b", "/w/a/b/c"}));
  EXPECT_EQ(config.watchedInside("/w/a/b/c"), std::vector<std::string>{});
  EXPECT_EQ(config.watchedAround("/w/a/b/c"), (std::vector<std::string>{"/w/a", "/w/a/b"}));
  // The path asked about need not be watched. /w/a/b is a prefix of its text but not a parent
  // folder, so only /w/a is around it.
  EXPECT_EQ(config.watchedAround("/w/a/bc"), std::vector<std::string>{"/w/a"});

  // Only files directly under the middle root change owner; the root inside it keeps its own.
  config.unwatchRoot("/w/a/b");
  EXPECT_EQ(config.ownerOf("/w/a/b/p.jpg"), "/w/a");
  EXPECT_EQ(config.ownerOf("/w/a/b/c/p.jpg"), "/w/a/b/c");
  EXPECT_EQ(config.watchedAround("/w/a/b/c"), std::vector<std::string>{"/w/a"});
}

}  // namespace
}  // namespace engine
