/*
 * Pins preview and thumbnail names to literal values, so a changed digest or suffix fails.
 */
#include "engine/data_dir/file_names.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(FileNamesTest, PreviewNamesFollowThePath) {
  EXPECT_EQ(previewName("/r/a.jpg"), "03af13e58f16c2c2125b5cfa2db72b444ef8b6d3.jpg");
  EXPECT_EQ(thumbName("/r/a.jpg"), "03af13e58f16c2c2125b5cfa2db72b444ef8b6d3_thumb.jpg");
  // Paths differing only in case get separate names.
  EXPECT_NE(previewName("/r/a.jpg"), previewName("/r/A.jpg"));
}

}  // namespace
}  // namespace engine
