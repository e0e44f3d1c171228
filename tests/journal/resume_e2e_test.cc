// Resumable runs of real patch executables: killed with SIGKILL at
// seeded-random instants, stopped by SIGINT/SIGTERM/SIGHUP (also through
// `selfpatch apply`, which must stop alike), and journals that are not the
// run's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "journal/update_model.h"
#include "support/patch_runners.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

const std::string kDone = "完成\n";
const std::string kFailed = "失败\n";

// A patch run as a child process that the test can signal.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      setenv("LC_ALL", "C.UTF-8", 1);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  void signal(int number) { kill(pid_, number); }
  // The exit status, or -signal when a signal ended it.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_;
};

std::string text(const std::string& path) {
  Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class ResumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Moves of 4-8 MiB both ways with small and large shifts, fills, writes,
    // adds (past the journal's add bound) and size changes on a 24 MiB file.
    update_ = new Update(Update::random(11, 24 << 20, 9 << 20, true));
  }
  static void TearDownTestSuite() { delete update_; }

  void SetUp() override {
    makePatch(patch_, update_->payload());
    writeFile(target_, update_->oldFile);
  }
  ProcessResult run() { return runProcess(patchCommand(runner_, patch_, {target_})); }
  bool journalExists() const { return fileExists(journal_); }
  // Runs the patch, signals it after delay, and returns its status.
  int runAndSignal(std::chrono::microseconds delay, int number) {
    Child child(patchCommand(runner_, patch_, {target_}), out_, err_);
    std::this_thread::sleep_for(delay);
    child.signal(number);
    return child.wait();
  }
  // Signals runs of the patch until one stops at a safe point (the handler
  // is installed once the payload is checked; a run may also end before the
  // signal comes): true when one did, with its output in out_ and err_.
  bool stopBySignal(std::chrono::microseconds duration, int number) {
    auto delay = duration / 3;
    for (int attempt = 0; attempt < 8; ++attempt) {
      int status = runAndSignal(delay, number);
      if (status == 1) return true;
      if (status == 0) {
        writeFile(target_, update_->oldFile);  // finished first: earlier next time
        delay /= 2;
      } else {
        delay += delay / 2;  // before the handler was there
      }
    }
    return false;
  }
  std::chrono::microseconds timeOneRun() {
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.err, kDone);
    EXPECT_TRUE(readFile(target_) == update_->newFile);
    writeFile(target_, update_->oldFile);
    return took;
  }

  static Update* update_;
  PatchRunner runner_ = PatchRunner::kExecutable;  // how run() and runAndSignal() apply the patch
  TempDir dir_;
  std::string patch_ = dir_.file("patch");
  std::string target_ = dir_.file("target");
  std::string journal_ = target_ + ".selfpatch-journal";
  std::string out_ = dir_.file("out"), err_ = dir_.file("err");
};

Update* ResumeTest::update_ = nullptr;

// The runs of a test through the patch executable and through `selfpatch apply`.
class ResumeWays : public ResumeTest, public ::testing::WithParamInterface<PatchRunner> {
 protected:
  void SetUp() override {
    ResumeTest::SetUp();
    runner_ = GetParam();
  }
};

TEST_F(ResumeTest, KilledAnywhereFinishesWhenRunAgain) {
  const auto duration = timeOneRun();
  std::mt19937_64 random(20261216);
  int killed = 0, finishedBeforeKill = 0;
  // Rounds of up to four kills in a row, each at a random instant of the
  // run it cuts short; then a run to the end must give NEW and 完成.
  for (int round = 0; round < 12 && killed < 20; ++round) {
    SCOPED_TRACE(round);
    for (int kill = 0; kill < 4; ++kill) {
      auto delay = std::chrono::microseconds(random() % static_cast<uint64_t>(duration.count() * 2 / 3 + 1));
      int status = runAndSignal(delay, SIGKILL);
      if (status == -SIGKILL) {
        ++killed;
      } else {
        ++finishedBeforeKill;
        ASSERT_EQ(status, 0) << text(out_);
        break;
      }
    }
    ProcessResult last = run();
    EXPECT_EQ(last.status, 0) << last.out;
    EXPECT_EQ(last.err, kDone);
    ASSERT_TRUE(readFile(target_) == update_->newFile);
    EXPECT_FALSE(journalExists());
    writeFile(target_, update_->oldFile);
  }
  std::printf("one run %lld ms; %d kills, %d runs finished before their kill\n",
              static_cast<long long>(duration.count() / 1000), killed, finishedBeforeKill);
  EXPECT_GE(killed, 12);
}

// SIGINT, SIGTERM and SIGHUP stop the run with its message and the failure
// outcome; the journal stays and the next run finishes.
TEST_P(ResumeWays, SignalsStopAtASafePoint) {
  const auto duration = timeOneRun();
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(stopBySignal(duration, number));
    EXPECT_EQ(text(out_), "ERROR: patching " + target_ + " was interrupted; run the patch again to finish\n\n");
    EXPECT_EQ(text(err_), kFailed);
    EXPECT_TRUE(journalExists());
    ProcessResult again = run();
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, kDone);
    EXPECT_TRUE(readFile(target_) == update_->newFile);
    EXPECT_FALSE(journalExists());
    writeFile(target_, update_->oldFile);
  }
}

// A journal that is not this run's is never acted on: the run refuses with
// the journal's name and leaves the target as it is.
TEST_F(ResumeTest, ForeignJournalsAreRefused) {
  const auto duration = timeOneRun();
  ASSERT_TRUE(stopBySignal(duration, SIGINT));
  ASSERT_TRUE(journalExists());
  const Bytes halfDone = readFile(target_);
  const Bytes journal = readFile(journal_);
  const std::string refused = " was left by another patch or for another file; run that patch again, or delete "
                              "it if the file was restored\n\n";

  // Another patch (another payload digest) over the same file.
  Update other = *update_;
  other.commands.back().data[0] ^= 1;
  other.newFile = applyModel(other.oldFile, other.commands);
  std::string otherPatch = dir_.file("other-patch");
  makePatch(otherPatch, other.payload());
  ProcessResult r = runProcess({otherPatch, target_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR: " + journal_ + refused);
  EXPECT_EQ(r.err, kFailed);
  EXPECT_TRUE(readFile(target_) == halfDone);

  // The same patch on another file (a copy: another identity) that finds
  // the journal beside it.
  std::string copy = dir_.file("copy");
  writeFile(copy, halfDone);
  writeFile(copy + ".selfpatch-journal", journal);
  r = runProcess({patch_, copy});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR: " + copy + ".selfpatch-journal" + refused);
  EXPECT_TRUE(readFile(copy) == halfDone);

  // A journal whose header is damaged.
  Bytes damaged = journal;
  damaged[20] ^= 0xFF;
  writeFile(journal_, damaged);
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR: " + journal_ + refused);
  EXPECT_TRUE(readFile(target_) == halfDone);

  // The journal restored: the run finishes.
  writeFile(journal_, journal);
  r = run();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(readFile(target_) == update_->newFile);
  EXPECT_FALSE(journalExists());
}

// Where no journal can be made, the run says so and goes ahead without one.
TEST_F(ResumeTest, ReadOnlyDirectoryRunsWithoutJournal) {
  std::string sub = dir_.file("ro");
  std::filesystem::create_directory(sub);
  std::string target = sub + "/target";
  writeFile(target, update_->oldFile);
  chmod(target.c_str(), 0666);
  chmod(sub.c_str(), 0555);
  chmod(dir_.path().c_str(), 0755);
  ProcessOptions options;
  options.unprivileged = true;
  ProcessResult r = runProcess({patch_, target}, options);
  chmod(sub.c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "WARNING: no journal for " + target + "; an interrupted run cannot be resumed\n\n");
  EXPECT_EQ(r.err, kDone);
  EXPECT_TRUE(readFile(target) == update_->newFile);
  EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
}

INSTANTIATE_TEST_SUITE_P(Ways, ResumeWays, ::testing::ValuesIn(patchRunners()), ::testing::PrintToStringParamName());

}  // namespace
}  // namespace selfpatch::testing
