/*
 * Runs the exiftool program as a child process and turns any exit status but 0 into a test failure
 * that shows its error output.
 */
#include "support/exiftool.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/child_process.h"

namespace testsupport {

void WriteTags(const std::string& path, const std::vector<std::string>& assignments) {
  std::vector<std::string> argv = {"/usr/bin/exiftool", "-q", "-overwrite_original"};
  argv.insert(argv.end(), assignments.begin(), assignments.end());
  argv.push_back(path);
  ChildProcess tool(argv);
  tool.CloseStdin();
  const auto status = tool.Wait(std::chrono::seconds(60));
  // The failure is non-fatal, so the caller carries on.
  EXPECT_EQ(status, 0) << "exiftool on " << path << ": "
                       << tool.err().ReadAll(std::chrono::seconds(1));
}

}  // namespace testsupport
