// Real patches interrupted at many instants: SIGINT and SIGKILL, alone and in
// chains of two or three, over a created patch of thousands of small moves
// (most of them directly after another move) and over the resume workload
// (its adds' bytes in the add stream).
// Whatever the instants, the next uninterrupted run must finish: NEW, 完成,
// status 0, and nothing left beside the target.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "creator/pair_generator.h"
#include "journal/update_model.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

const std::string kDone = "完成\n";
const std::string kFailed = "失败\n";

// Under AddressSanitizer every run is several times slower: fewer trials.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kTrialDivisor = 2;
#else
constexpr int kTrialDivisor = 1;
#endif

// A test stops at this many failed trials: a stranded file tends to recur at
// every instant, and each trial costs full runs.
constexpr int kFailedTrialsBeforeStop = 2;

enum class Kind { kManyMoves, kResumeWorkload };

const char* kindName(Kind kind) { return kind == Kind::kManyMoves ? "ManyMoves" : "ResumeWorkload"; }
void PrintTo(Kind kind, std::ostream* out) { *out << kindName(kind); }

struct Workload {
  std::string name;
  Bytes oldFile;
  Bytes newFile;
  std::string patch;
  int singleTrials = 0;  // per signal
  int chains = 0;
};

// The many-move pair: 2,500 code-like functions whose padding changes, as in
// a relinked shared library.
creator::testing::FilePair manyMovePair() { return creator::testing::relinkedLibrary(16, 2500); }

// The many-move pair's patch, created by `selfpatch create` once per build of
// the tool and the applier and kept in the build tree: every test of this
// file runs in a process of its own, and creating the patch (which applies it
// once as a check) costs more than many of the trials. Written under a
// temporary name and renamed, so a test running beside finds it whole or
// not at all; each test's first run checks that it gives NEW.
std::string manyMovePatch(const TempDir& dir, const Bytes& oldFile, const Bytes& newFile) {
  std::string stamp = "relinkedLibrary(16, 2500)";
  for (const char* path : {SELFPATCH_TOOL_PATH, SELFPATCH_APPLY_PATH}) {
    stamp += " " + std::to_string(fs::file_size(path)) + " " +
             std::to_string(fs::last_write_time(path).time_since_epoch().count());
  }
  const std::string name = "many-moves-" + std::to_string(std::hash<std::string>()(stamp)) + ".patch";
  const std::string patch = std::string(KILL_TEST_CACHE_DIR) + "/" + name;
  if (fileExists(patch)) return patch;
  writeFile(dir.file("many-moves.old"), oldFile);
  writeFile(dir.file("many-moves.new"), newFile);
  const std::string made = dir.file("many-moves.patch");
  ProcessResult r = runProcess(
      {SELFPATCH_TOOL_PATH, "create", dir.file("many-moves.old"), dir.file("many-moves.new"), "-o", made});
  if (r.status != 0) {
    ADD_FAILURE() << "selfpatch create failed: " << r.out << r.err;
    return made;
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(KILL_TEST_CACHE_DIR, error)) {  // those of earlier builds
    const std::string file = entry.path().filename().string();
    if (file.starts_with("many-moves-") && !file.starts_with(name)) fs::remove(entry.path(), error);
  }
  const std::string part = patch + ".part" + std::to_string(getpid());
  fs::copy_file(made, part, error);
  if (!error)
    fs::permissions(part, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, error);
  if (!error) fs::rename(part, patch, error);
  return error ? made : patch;
}

std::string text(const std::string& path) {
  Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Made once per process, kept in a directory of its own (removed at exit).
const Workload& workload(Kind kind) {
  static TempDir dir;
  static std::optional<Workload> made[2];
  std::optional<Workload>& slot = made[static_cast<int>(kind)];
  if (slot) return *slot;
  Workload* w = &slot.emplace();
  if (kind == Kind::kManyMoves) {
    creator::testing::FilePair pair = manyMovePair();
    w->name = "many-move pair";
    w->oldFile = std::move(pair.oldData);
    w->newFile = std::move(pair.newData);
    w->patch = manyMovePatch(dir, w->oldFile, w->newFile);
    w->singleTrials = 40 / kTrialDivisor;
    w->chains = 12 / kTrialDivisor;
  } else {
    // The workload of resume_e2e_test: moves of 4-8 MiB both ways, fills,
    // writes, adds past the add stash bound, size changes, on 24 MiB; here
    // with the bytes of adds in the add stream (a resumed run decodes every
    // stream from its start).
    Update update = Update::random(11, 24 << 20, 9 << 20, true);
    w->name = "resume workload";
    w->patch = dir.file("workload.patch");
    makePatch(w->patch, update.payload(true));
    w->oldFile = std::move(update.oldFile);
    w->newFile = std::move(update.newFile);
    w->singleTrials = 8 / kTrialDivisor;
    w->chains = 4 / kTrialDivisor;
  }
  return *w;
}

std::string signalName(int number) {
  return number == SIGKILL ? "SIGKILL" : number == SIGINT ? "SIGINT" : "signal";
}

std::string millis(microseconds t) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f ms", static_cast<double>(t.count()) / 1000);
  return buffer;
}

class KillTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    w_ = &workload(GetParam());
    fs::create_directory(targetDir_);
    reset();
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run();
    duration_ = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(r.err, kDone);
    ASSERT_TRUE(readFile(target_) == w_->newFile) << "an uninterrupted run did not give NEW";
    ASSERT_EQ(leftovers(), "");
    reset();
  }

  // The target as OLD, alone in its directory.
  void reset() {
    for (const auto& entry : fs::directory_iterator(targetDir_)) fs::remove_all(entry.path());
    writeFile(target_, w_->oldFile);
  }
  // One run to its end (however long it takes: a journal that syncs often
  // makes long runs on a busy disk).
  ProcessResult run() {
    BackgroundProcess child({w_->patch, target_}, out_, err_);
    ProcessResult r;
    r.status = child.wait();
    r.out = text(out_);
    r.err = text(err_);
    return r;
  }
  // Files beside the target, by name.
  std::string leftovers() const {
    std::string names;
    for (const auto& entry : fs::directory_iterator(targetDir_))
      if (entry.path().filename() != "target") names += entry.path().filename().string() + " ";
    return names;
  }

  // One run signalled after delay. Appends what happened to history; false
  // (with a failure recorded) when the run itself went wrong: it reported
  // success over a wrong result, or it failed otherwise than by the signal.
  bool interruptedRun(microseconds delay, int number, std::string& history, bool& finished) {
    const std::string before = history.empty() ? "OLD" : history;
    BackgroundProcess child({w_->patch, target_}, out_, err_);
    std::this_thread::sleep_for(delay);
    child.signal(number);
    const int status = child.wait();
    const std::string self = signalName(number) + " at " + millis(delay);
    history += self;
    finished = status == 0;
    if (status == 0) {
      history += " (finished first); ";
      ++finishedFirst_;
      if (text(err_) == kDone && readFile(target_) == w_->newFile) return true;
      ADD_FAILURE() << w_->name << ": a run reported status 0 over a wrong result or outcome (run from "
                    << before << ", sent " << self << ")\nstdout: " << text(out_) << "stderr: " << text(err_);
      return false;
    }
    ++interrupted_;
    if (status == -number) {  // ended by the signal (SIGINT: before its handler was there)
      history += "; ";
      return true;
    }
    const std::string stopped =
        "ERROR: patching " + target_ + " was interrupted; run the patch again to finish\n\n";
    if (number == SIGINT && status == 1 && text(out_) == stopped && text(err_) == kFailed) {
      history += " (stopped); ";
      return true;
    }
    ADD_FAILURE() << w_->name << ": a run failed by itself, status " << status << " (run from " << before
                  << ", sent " << self << "): the file may be stranded\nstdout: " << text(out_)
                  << "stderr: " << text(err_);
    return false;
  }

  // The run after the interruptions in history must finish with NEW and
  // leave nothing beside the target. A run that fails is tried twice more to
  // tell a stranded file (every run fails) from a run that failed once.
  bool finishes(const std::string& history) {
    ProcessResult r = run();
    if (r.status == 0) {
      std::string wrong;
      if (r.err != kDone) wrong += "outcome " + r.err + "; ";
      if (readFile(target_) != w_->newFile) wrong += "the target is not NEW; ";
      if (!leftovers().empty()) wrong += "left beside the target: " + leftovers() + "; ";
      if (wrong.empty()) return true;
      ADD_FAILURE() << w_->name << ": the run after " << history << "reported success, but " << wrong
                    << "\nstdout: " << r.out;
      return false;
    }
    ProcessResult second = run();
    ProcessResult third = second.status == 0 ? second : run();
    if (second.status != 0 && third.status != 0) {
      ADD_FAILURE() << w_->name << ": STUCK after " << history << "three runs in a row fail.\nfirst: status "
                    << r.status << ", stdout: " << r.out << "stderr: " << r.err << "third: status "
                    << third.status << ", stdout: " << third.out << "stderr: " << third.err;
    } else {
      ADD_FAILURE() << w_->name << ": the run after " << history << "failed (status " << r.status
                    << ", stdout: " << r.out << "), though a later run finished ("
                    << (readFile(target_) == w_->newFile ? "NEW" : "NOT NEW") << ")";
    }
    return false;
  }

  // Counts a failed trial; true when the test should stop.
  bool failedTrial() {
    if (++failedTrials_ < kFailedTrialsBeforeStop) return false;
    std::printf("%s: stopping after %d failed trials\n", w_->name.c_str(), failedTrials_);
    return true;
  }

  void report(const char* what) {
    std::printf(
        "%s, %s: one run %s; %d interrupted runs, %d finished before their signal, %d failed trials\n",
        w_->name.c_str(), what, millis(duration_).c_str(), interrupted_, finishedFirst_, failedTrials_);
  }

  // Instants over one run: half of them evenly on a log scale from 0.2 % of
  // the run to its end (dense early, where a short run's first commands
  // are), the others one in each equal part of the run at a seeded place.
  std::vector<microseconds> instants(int count, uint64_t seed) const {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> within(0, 1);
    const auto d = static_cast<double>(duration_.count());
    const int logarithmic = count / 2, even = count - logarithmic;
    std::vector<microseconds> out;
    for (int k = 0; k < logarithmic; ++k)
      out.push_back(microseconds(static_cast<int64_t>(d * 0.002 * std::pow(500.0, (k + 0.5) / logarithmic))));
    for (int k = 0; k < even; ++k)
      out.push_back(microseconds(static_cast<int64_t>(d * (k + within(random)) / even)));
    return out;
  }

  void singleInterruptions(int number, uint64_t seed) {
    for (microseconds delay : instants(w_->singleTrials, seed)) {
      reset();
      std::string history;
      bool finished = false;
      if (!interruptedRun(delay, number, history, finished) || !finishes(history)) {
        if (failedTrial()) break;
      }
    }
    report(signalName(number).c_str());
  }

  const Workload* w_ = nullptr;
  TempDir dir_;
  std::string targetDir_ = dir_.file("t");
  std::string target_ = targetDir_ + "/target";
  std::string out_ = dir_.file("out"), err_ = dir_.file("err");
  microseconds duration_{0};
  int interrupted_ = 0, finishedFirst_ = 0, failedTrials_ = 0;
};

// The many-move pair really makes a patch of thousands of small moves, most
// of them shifted by less than their length and directly after another move.
TEST(ManyMovePair, CreatesThousandsOfMovesBackToBack) {
  const Workload& w = workload(Kind::kManyMoves);
  ProcessResult r = runProcess({SELFPATCH_TOOL_PATH, "inspect", "--commands", w.patch});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex move(R"(^ +\d+ +MOVE +source=(\d+) destination=(\d+) length=(\d+)$)");
  const std::regex command(R"(^ +\d+ +[A-Z]+ )");
  int moves = 0, afterMove = 0, overlapping = 0;
  bool previousIsMove = false;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, move)) {
      const int64_t source = std::stoll(m[1]), destination = std::stoll(m[2]), length = std::stoll(m[3]);
      ++moves;
      afterMove += previousIsMove;
      overlapping += std::max(source, destination) - std::min(source, destination) < length;
      previousIsMove = true;
    } else if (std::regex_search(line, command)) {
      previousIsMove = false;
    }
  }
  std::printf("%d moves, %d directly after a move, %d shifted by less than their length\n", moves, afterMove,
              overlapping);
  EXPECT_GE(moves, 2000);
  EXPECT_GE(afterMove, 1000);
  EXPECT_GE(overlapping, 1000);
}

TEST_P(KillTest, SigintAtManyInstants) { singleInterruptions(SIGINT, 1); }

TEST_P(KillTest, SigkillAtManyInstants) { singleInterruptions(SIGKILL, 2); }

// Chains of two or three interruptions (SIGINT or SIGKILL, seeded), each at
// a seeded instant of the run it cuts short.
TEST_P(KillTest, ChainsOfInterruptions) {
  std::mt19937_64 random(3);
  for (int chain = 0; chain < w_->chains; ++chain) {
    reset();
    std::string history;
    bool ok = true, finished = false;
    const int length = 2 + static_cast<int>(random() % 2);
    for (int i = 0; i < length && ok && !finished; ++i) {
      const int number = random() % 2 ? SIGKILL : SIGINT;
      const auto delay =
          microseconds(static_cast<int64_t>(random() % static_cast<uint64_t>(duration_.count() + 1)));
      ok = interruptedRun(delay, number, history, finished);
    }
    if (!ok || !finishes(history)) {
      if (failedTrial()) break;
    }
  }
  report("chains");
}

INSTANTIATE_TEST_SUITE_P(Workloads, KillTest, ::testing::Values(Kind::kManyMoves, Kind::kResumeWorkload),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); });

}  // namespace
}  // namespace selfpatch::testing
