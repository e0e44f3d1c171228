// A sync started ahead (RawFile::startSync) runs in a child process: the
// target's lock must end with the run that holds it, not with that child.
#include "platform/raw_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

using platform::RawFile;

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

TEST(StartedSync, SyncsAndLeavesTheLockWithTheRun) {
  TempDir dir;
  const std::string target = dir.file("target");
  writeFile(target, Bytes(16, 'o'));
  RawFile::allowChildSync();
  const std::vector<char> lots(4 << 20, 'n');

  // A run that starts the sync and waits for it.
  {
    RawFile::OpenError error;
    auto file = RawFile::openTarget(wide(target), error);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAt(0, lots.data(), lots.size()));
    ASSERT_TRUE(file->startSync());
    EXPECT_TRUE(file->sync());
    EXPECT_TRUE(file->close());
  }
  EXPECT_EQ(readFile(target).size(), lots.size());

  // A run killed just after it started the sync: the next run may lock the
  // target as soon as the killed one is gone, while the orphaned child may
  // still be syncing.
  for (int trial = 0; trial < 5; ++trial) {
    pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      RawFile::OpenError error;
      auto file = RawFile::openTarget(wide(target), error);
      if (!file || !file->writeAt(0, lots.data(), lots.size()) || !file->startSync()) _exit(1);
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run failed before its sync started";
    RawFile::OpenError error;
    auto next = RawFile::openTarget(wide(target), error);
    EXPECT_TRUE(next) << "trial " << trial << ": the target is still locked (error "
                      << static_cast<int>(error) << ")";
  }
}

}  // namespace
}  // namespace selfpatch::testing
