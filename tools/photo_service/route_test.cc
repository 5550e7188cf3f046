/*
 * Checks ParseRoute against a table of targets and a short list of broken escapes. Each table row
 * gives the endpoint and every identifier expected, and rows with an empty endpoint stand for
 * paths that parse but name nothing.
 */
#include "photo_service/route.h"

#include <gtest/gtest.h>

namespace photoservice {
namespace {

TEST(RouteTest, NamesEveryEndpointAndDecodesEachSegmentOnItsOwn) {
  struct Case {
    std::string target;
    std::string endpoint, album, folder, photo, key;
  };
  // In "/albums/a%2Ffolders/f/..." the escaped slash keeps "a/folders" as one segment, so the
  // third segment is "f" instead of "folders" and nothing matches.
  const Case cases[] = {
      {"/albums/a/folders/f/uploads/preview/init", "preview.init", "a", "f", "", ""},
      {"/albums/a/folders/f/uploads/preview/complete", "preview.complete", "a", "f", "", ""},
      {"/albums/a/folders/f/uploads/original/init", "original.folderInit", "a", "f", "", ""},
      {"/albums/a/folders/f/photos/p/original/init", "original.init", "a", "f", "p", ""},
      {"/albums/a/folders/f/photos/p/original/sign-parts", "original.signParts", "a", "f", "p", ""},
      {"/albums/a/folders/f/photos/p/playback/complete", "playback.complete", "a", "f", "p", ""},
      {"/albums/a/folders/f/photos/p/playback/abort?x=1", "playback.abort", "a", "f", "p", ""},
      // An escaped "/" must not split an identifier; "+" is not a space in a path.
      {"/albums/a%2Fb%20c/folders/x+y/photos/%2E%2E/original/init", "original.init", "a/b c", "x+y", "..", ""},
      {"/storage/abc123", "storage", "", "", "", "abc123"},
      {"/control/state", "control.state", "", "", "", "state"},
      {"/albums/a/folders/f/photos/p/original/other", "", "a", "f", "p", ""},
      {"/albums/a%2Ffolders/f/uploads/preview/init", "", "", "", "", ""},
      {"/nothing", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = ParseRoute(c.target);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->endpoint, c.endpoint);
    // A target that names nothing may still carry an album or folder, so the identifiers are
    // compared only when an endpoint was found.
    if (c.endpoint.empty()) continue;
    EXPECT_EQ(r->album, c.album);
    EXPECT_EQ(r->folder, c.folder);
    EXPECT_EQ(r->photo, c.photo);
    EXPECT_EQ(r->key, c.key);
  }
}

TEST(RouteTest, RejectsMalformedEscapes) {
  // An escape with no digits, one with a single digit, and one whose two characters are not hex.
  for (const char* target : {"/albums/%/folders/f/uploads/preview/init", "/albums/%4/x", "/albums/%zz/x"}) {
    EXPECT_FALSE(ParseRoute(target).has_value()) << target;
  }
}

}  // namespace
}  // namespace photoservice
