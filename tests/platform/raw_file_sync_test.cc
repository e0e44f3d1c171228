// A sync started ahead (RawFile::startSync): the work given to it runs once
// the file is synced, and the target's lock ends with the process that held
// it, even while the child that syncs still runs.
#include "platform/raw_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

using platform::RawFile;

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// In the child, once synced: makes a file, then lingers.
class MarkThenLinger final : public platform::AfterSync {
 public:
  MarkThenLinger(std::string mark, int lingerMs) : mark_(std::move(mark)), lingerMs_(lingerMs) {}
  void beforeStart() override { ++before; }
  void run() override {
    if (FILE* f = std::fopen(mark_.c_str(), "w")) std::fclose(f);
    ::usleep(static_cast<useconds_t>(lingerMs_) * 1000);
  }
  int before = 0;

 private:
  std::string mark_;
  int lingerMs_;
};

TEST(StartedSync, RunsItsWorkAndLeavesTheLockWithTheRun) {
  TempDir dir;
  const std::string target = dir.path() + "/target", mark = dir.path() + "/synced";
  if (FILE* f = std::fopen(target.c_str(), "w")) std::fclose(f);
  RawFile::allowChildSync();

  // A run that starts the sync and waits for it: the work ran after the sync.
  {
    RawFile::OpenError error;
    auto file = RawFile::openTarget(wide(target), error);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAt(0, "new bytes", 9));
    MarkThenLinger then(mark, 0);
    ASSERT_TRUE(file->startSync(&then));
    EXPECT_EQ(then.before, 1);
    EXPECT_TRUE(file->sync());
    EXPECT_EQ(::access(mark.c_str(), F_OK), 0);
  }
  std::remove(mark.c_str());

  // A run killed just after it started the sync (here: it exits at once),
  // whose child still works for a while: the next run may lock the target
  // as soon as the killed one is gone.
  pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    RawFile::OpenError error;
    auto file = RawFile::openTarget(wide(target), error);
    MarkThenLinger then(mark, 500);
    _exit(file && file->writeAt(0, "newer", 5) && file->startSync(&then) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  RawFile::OpenError error;
  auto next = RawFile::openTarget(wide(target), error);
  EXPECT_TRUE(next) << "the target is still locked (error " << static_cast<int>(error) << ")";
  // The orphaned child finishes its work meanwhile.
  for (int i = 0; i < 100 && ::access(mark.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace selfpatch::testing
