/*
 * Checks the name-based media predicates and the path helpers CleanPath and PathWithin with tables
 * of inputs and expected results. No file is created or opened, so the paths need not exist. Each
 * loop attaches the input to its failures, so a broken row can be told from the others.
 */
#include "scanner/media.h"

#include <gtest/gtest.h>

#include "scanner/path.h"

namespace scanner {
namespace {

TEST(MediaTest, Classification) {
  // The three answers are listed separately because they don't imply one another. Two rows fail at
  // different steps: ".verylongextension" exceeds the eight-character buffer and is refused before
  // any lookup, while ".jpegx" fits and is missing from the tables.
  const struct {
    std::string_view path;
    bool supported, video, decodable;
  } cases[] = {
      {"/r/Photo.JPG", true, false, false},
      {"/r/clip.MOV", true, true, true},
      {"/r/scan.Tiff", true, false, false},
      {"/r/A001.braw", true, true, false},
      {"/r/take.R3D", true, true, false},
      {"/r/IMG_1.heic", true, false, false},
      {"/r/x.m2ts", true, true, true},
      {"/r/Photo.JPG.xmp", false, false, false},
      {"/r/movie.mp4.part", false, false, false},
      {"/r/README", false, false, false},
      {"/r/.DS_Store", false, false, false},
      {"/r/._IMG_0001.JPG", false, false, false},  // hidden although it has a media extension
      {"/r/.mov", false, true, true},              // hidden: not a media file, but a video name
      {"/r/photo.jpg/", false, false, false},      // the last element is empty
      {"/r/album.jpg/x", false, false, false},     // the dot is in a directory name
      {"/r/clip.jpegx", false, false, false},
      {"/r/clip.verylongextension", false, false, false},
      {"relative.png", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsSupported(c.path), c.supported);
    EXPECT_EQ(IsVideo(c.path), c.video);
    EXPECT_EQ(IsDecodableVideo(c.path), c.decodable);
  }
}

TEST(MediaTest, Ext) {
  // Only the text from the last dot counts, so "archive.tar.gz" gives ".gz". For "/a/b.c/" the
  // backward scan meets the final "/" at once and gives nothing.
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"IMG_0001.JPG", ".jpg"}, {"archive.tar.gz", ".gz"},   {"notes.", "."}, {"dir.d/file", ""},
      {".profile", ".profile"}, {"/a/b/Clip.M2TS", ".m2ts"}, {"", ""},        {"/a/b.c/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Ext(c.path), c.want) << c.path;
}

TEST(MediaTest, IsHidden) {
  // Only the last element decides: "/r/.x/a.jpg" is not hidden although its folder is. "///"
  // shrinks to "/", which has no name to begin with a dot.
  const struct {
    std::string_view path;
    bool want;
  } cases[] = {
      {"", true},
      {".", true},
      {"/r/.thumbnails", true},
      {"/r/.thumbnails/", true},
      {"/r/.git//", true},
      {"/r/a.jpg", false},
      {"/r/.x/a.jpg", false},
      {"/", false},
      {"///", false},
      {"photo", false},
      {"..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHidden(c.path), c.want) << "'" << c.path << "'";
}

TEST(PathTest, CleanPath) {
  // In an absolute path a ".." at the root vanishes, but a relative path has to keep it: in
  // "a/../.." the first ".." cancels "a" and the second remains.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b/./c", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"a/../..", ".."},
      {"./a/", "a"},
      {"../../x/./y/..", "../../x"},
      {"/photos/.camera/", "/photos/.camera"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "'" << c.in << "'";
}

TEST(PathTest, Within) {
  // A root matches whole elements, not characters: "/a/bc.jpg" begins with "/a/b" yet lies outside
  // it. The root "/" already ends in a slash, so it needs its own row.
  const struct {
    std::string_view path, root;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true}, {"/a/b/c.jpg", "/a/b", true}, {"/a/bc.jpg", "/a/b", false},
      {"/a", "/a/b", false},  {"/x.jpg", "/", true},        {"/a/b/c", "/a", true},
      {"/ab/c", "/a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PathWithin(c.path, c.root), c.want) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace scanner
