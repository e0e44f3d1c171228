// Power loss and kills at any instant of a journaled run, simulated: the run
// works on the files of a SimDisk that crashes at a seeded-random operation;
// what survives is everything synced plus a seeded-random subset of the rest
// (or all of it, for a kill); the next run starts from that. Whatever the
// crash points, the last run leaves NEW exactly and no journal.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "journal/journaling_executor.h"
#include "journal/resumable_run.h"
#include "journal/sim_disk.h"
#include "journal/update_model.h"
#include "journal/write_ahead_guard.h"
#include "payload/digest128.h"
#include "platform/file_stream.h"

namespace selfpatch::testing {
namespace {

using journal::ResumableRun;

// Thousands of runs each take and free a few MiB of buffers: kept in the
// heap instead of fresh pages from the system each time, they cost no page
// faults (most of these tests' time otherwise).
[[maybe_unused]] const bool kHeapKept = [] {
#ifdef M_MMAP_THRESHOLD
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  return true;
}();

// Under AddressSanitizer these runs take some 40 times as long: there the
// long crash-point tests take every kThinning-th point of what they take
// here.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kThinning = 16;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int64_t kThinning = 16;
#else
constexpr int64_t kThinning = 1;
#endif
#else
constexpr int64_t kThinning = 1;
#endif

journal::Binding bindingOf(const Update& update) {
  journal::Binding b;
  Digest128 patch = digest128(update.oldFile.data(), update.oldFile.size());
  std::memcpy(b.payloadDigest, patch.data(), 16);
  b.oldSize = update.oldFile.size();
  b.newSize = update.newFile.size();
  b.file = 42;
  return b;
}

enum class Outcome { kDone, kCrashed, kRefused, kFailed, kInterrupted };

// One run as the applier makes it (src/run/journaled_run.cc), on the
// simulated files: the journal found or made, the target checked, the
// commands, the result read back, the journal removed.
Outcome runOnce(SimDisk& disk, const Update& update, const journal::Binding& binding,
                bool (*interrupt)() = nullptr) {
  auto crashedOr = [&](Outcome otherwise) { return disk.crashed() ? Outcome::kCrashed : otherwise; };
  SimJournalPlace place(disk);
  ResumableRun run(place, binding);
  bool resume = false;
  if (!run.find(resume).ok()) return crashedOr(Outcome::kRefused);
  std::shared_ptr<SimFileState> target = disk.files["target"];
  if (target->current == update.newFile) {
    if (resume) {
      auto stream = platform::FileStream::over(std::make_unique<SimFile>(disk, target), true);
      if (!run.completeOver(*stream)) return crashedOr(Outcome::kFailed);
    }
    return Outcome::kDone;
  }
  if (target->current == update.oldFile) {
    if (resume && !run.restart(static_cast<int64_t>(target->current.size())))
      return crashedOr(Outcome::kFailed);
    if (!resume && !run.start(target->current.size(), 9 << 20).ok() && disk.crashed()) {
      return Outcome::kCrashed;  // (else the run goes on without a journal, saying so)
    }
    resume = false;
  } else if (!resume) {
    return crashedOr(Outcome::kRefused);
  } else if (!run.renew()) {
    return crashedOr(Outcome::kFailed);
  }
  if (disk.crashed()) return Outcome::kCrashed;
  auto guard = std::make_unique<journal::WriteAheadGuard>(std::make_unique<SimFile>(disk, target));
  guard->setJournal(run.journal());
  auto stream = platform::FileStream::over(std::move(guard), true);
  if (!stream) return crashedOr(Outcome::kFailed);
  journal::JournalingExecutor executor(*stream, run.journal(), resume);
  executor.setInterruptCheck(interrupt);
  bool ok = executor.begin().ok() && update.feed(executor).ok();
  ok = stream->close() && ok;
  if (executor.stop() == selfpatch::Outcome::kInterrupted) return Outcome::kInterrupted;
  if (!ok) {
    if (!disk.crashed()) std::printf("run failed: stop %d\n", static_cast<int>(executor.stop().code()));
    return crashedOr(Outcome::kFailed);
  }
  if (target->current != update.newFile) {
    std::printf("run ended, but not in NEW\n");
    return Outcome::kFailed;
  }
  if (!run.complete()) return crashedOr(Outcome::kFailed);
  return Outcome::kDone;
}

// A run that was to crash at a chosen operation: one that ended first leaves
// no crash to come; one that reported success but crashed in its last step,
// the journal's removal (which the next run makes instead), crashed.
Outcome afterCrashPoint(SimDisk& disk, Outcome outcome) {
  if (disk.crashed()) return Outcome::kCrashed;
  disk.disarm();
  return outcome;
}

SimDisk diskWith(const Bytes& target) {
  SimDisk disk;
  auto state = std::make_shared<SimFileState>();
  state->durable = state->current = target;
  disk.files["target"] = state;
  return disk;
}

struct Scenario {
  const char* name;
  uint64_t seed;
  int64_t size;
  int64_t addBytes;
  int trials;
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class PowerLossTest : public ::testing::TestWithParam<Scenario> {};

// One trial: up to three crashes in a row, each at a random operation of the
// run it cuts short and followed by a recovery (a power loss that keeps a
// random subset of the unsynced writes, or in one of four a kill that keeps
// them all), then runs until one completes: NEW, no journal, and NEW still
// after a power loss right after it.
struct ChainCounts {
  int64_t crashes = 0, dropped = 0, torn = 0;
};

void crashChainEndsInNew(const Update& update, const journal::Binding& binding, int64_t operations,
                         std::mt19937_64& random, ChainCounts& counts) {
  SimDisk disk = diskWith(update.oldFile);
  for (int crash = 0, count = 1 + static_cast<int>(random() % 3); crash < count; ++crash) {
    disk.crashAfter(static_cast<int64_t>(random() % static_cast<uint64_t>(operations + 1)));
    Outcome outcome = afterCrashPoint(disk, runOnce(disk, update, binding));
    if (outcome == Outcome::kDone) break;
    ASSERT_EQ(outcome, Outcome::kCrashed) << "crash " << crash;
    disk.recover(random, random() % 4 != 0);
    ++counts.crashes;
  }
  ASSERT_EQ(runOnce(disk, update, binding), Outcome::kDone);
  disk.loseUnsynced();
  ASSERT_TRUE(disk.files["target"]->current == update.newFile);
  ASSERT_EQ(disk.files.count("journal"), 0u);
  counts.dropped += disk.dropped;
  counts.torn += disk.torn;
}

TEST_P(PowerLossTest, EveryCrashPointAndLostSubsetEndsInNew) {
  const Scenario& s = GetParam();
  Update update = Update::random(s.seed, s.size, s.addBytes);
  journal::Binding binding = bindingOf(update);

  // One run without a crash: NEW, no journal left, and how many operations
  // a run takes.
  SimDisk clean = diskWith(update.oldFile);
  ASSERT_EQ(runOnce(clean, update, binding), Outcome::kDone);
  ASSERT_TRUE(clean.files["target"]->durable == update.newFile);
  ASSERT_EQ(clean.files.count("journal"), 0u);
  const int64_t operations = clean.operations();

  std::mt19937_64 random(s.seed * 7919 + 1);
  ChainCounts counts;
  for (int trial = 0; trial < s.trials; ++trial) {
    SCOPED_TRACE(trial);
    crashChainEndsInNew(update, binding, operations, random, counts);
    if (HasFatalFailure()) return;
  }
  std::printf("%s: %lld operations a run, %lld crashes, %lld unsynced changes dropped, %lld torn\n", s.name,
              static_cast<long long>(operations), static_cast<long long>(counts.crashes),
              static_cast<long long>(counts.dropped), static_cast<long long>(counts.torn));
}

INSTANTIATE_TEST_SUITE_P(Journal, PowerLossTest,
                         ::testing::Values(Scenario{"small adds", 1, 2 << 20, 0, 60},
                                           Scenario{"adds past the stash bound", 2, 2 << 20, 9 << 20, 15},
                                           Scenario{"another file", 3, 5 << 19, 100000, 60}),
                         [](const auto& info) { return std::to_string(info.index); });

// Every operation of a run as the crash point: each crash is followed by a
// recovery (a power loss that keeps a random subset of the unsynced changes,
// some torn, or a kill that keeps them all) and, in every third trial, by
// one or two more crashes at random points of the runs that follow. stride
// thins out the crash points of a long run (1: every one).
void crashAtEveryOperation(const Update& update, uint64_t seed, int64_t stride) {
  journal::Binding binding = bindingOf(update);
  SimDisk clean = diskWith(update.oldFile);
  ASSERT_EQ(runOnce(clean, update, binding), Outcome::kDone);
  ASSERT_TRUE(clean.files["target"]->durable == update.newFile);
  const int64_t operations = clean.operations();
  std::mt19937_64 random(seed);
  int64_t trials = 0, chained = 0;
  for (int64_t point = random() % static_cast<uint64_t>(stride); point <= operations; point += stride) {
    SimDisk disk = diskWith(update.oldFile);
    disk.crashAfter(point);
    Outcome first = runOnce(disk, update, binding);
    ++trials;
    if (first == Outcome::kDone) continue;  // the crash point lies past the end of the run
    ASSERT_EQ(first, Outcome::kCrashed) << "crash at " << point;
    disk.recover(random, point % 3 != 2);
    for (int more = point % 3 == 0 ? 1 + static_cast<int>(random() % 2) : 0; more > 0; --more) {
      disk.crashAfter(static_cast<int64_t>(random() % static_cast<uint64_t>(operations + 1)));
      Outcome outcome = afterCrashPoint(disk, runOnce(disk, update, binding));
      if (outcome == Outcome::kDone) break;
      ASSERT_EQ(outcome, Outcome::kCrashed) << "crash at " << point << ", then " << more;
      disk.recover(random, random() % 4 != 0);
      ++chained;
    }
    ASSERT_EQ(runOnce(disk, update, binding), Outcome::kDone) << "crash at " << point;
    // Done means done: a power loss right after it changes nothing.
    disk.loseUnsynced();
    ASSERT_TRUE(disk.files["target"]->current == update.newFile) << "crash at " << point;
    ASSERT_EQ(disk.files.count("journal"), 0u) << "crash at " << point;
  }
  std::printf("%lld operations a run, %lld crash points, %lld chained crashes\n",
              static_cast<long long>(operations), static_cast<long long>(trials),
              static_cast<long long>(chained));
}

Update twoMoves(bool backward) {
  // Two moves, one directly after the other, each overlapping its own source.
  Update u = Update::manyMoves(9, 40000, 0);
  u.commands.clear();
  UpdateCommand first{
      UpdateCommand::Kind::kMove, true, backward ? 1000 : 1100, backward ? 1100 : 1000, 5000, 0, {}};
  UpdateCommand second{
      UpdateCommand::Kind::kMove, true, backward ? 20000 : 20300, backward ? 20300 : 20000, 9000, 0, {}};
  u.commands = {first, second};
  u.newFile = applyModel(u.oldFile, u.commands);
  return u;
}

TEST(JournalCrashPoints, BetweenTwoMovesAndEverywhereElse) {
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward);
    crashAtEveryOperation(twoMoves(backward), 1 + backward, 1);
  }
}

TEST(JournalCrashPoints, ManySmallMovesAtEveryOperation) {
  crashAtEveryOperation(Update::manyMoves(21, 64 << 10, 150), 3, kThinning);
}

TEST(JournalCrashPoints, ThousandsOfSmallMoves) {
  crashAtEveryOperation(Update::manyMoves(22, 1 << 20, 3000), 4, 100 * kThinning);
}

TEST(JournalCrashPoints, LargeMovesAddsAndSizeChanges) {
  crashAtEveryOperation(Update::random(23, 1 << 20, 9 << 20), 5, 23 * kThinning / 4);
}

// A file relinked: every function shifted up by a few bytes more than the
// one before (a run of moves, each overlapping its own source and the
// others', all behind one barrier whose stash holds nearly every byte
// moved), then adds and writes all over the file, as the real pairs'
// patches have them: over moved bytes (which a replay moves again: no
// entry), partly past them (the rest kept), and over bytes the moves read
// and did not overwrite (kept, with no barrier).
// Runs of zeros put into OLD over [begin, end), about a third of it: short
// ones (stored as bytes), ones just long enough to be kept as ranges of
// zeros, and ones up to longest bytes (across the chunks a stash is read in,
// over whole stash ranges), so that records hold ranges of zeros at their
// edges, between stored parts and alone.
void putZeroRuns(Bytes& file, uint64_t seed, int64_t begin, int64_t end, int64_t longest) {
  std::mt19937_64 random(seed);
  auto below = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
  for (int64_t at = begin + below(2 * journal::kMinZeroRun); at < end;) {
    int64_t n;
    switch (random() % 4) {
      case 0: n = 1 + below(journal::kMinZeroRun); break;
      case 1: n = journal::kMinZeroRun + below(3); break;
      case 2: n = journal::kMinZeroRun + below(8192); break;
      default: n = 1 + below(longest); break;
    }
    n = std::min(n, end - at);
    std::fill_n(file.begin() + at, n, uint8_t{0});
    at += n + 1 + below(2 * n + 2 * journal::kMinZeroRun);
  }
}

Update relinked(uint64_t seed, int64_t size, int64_t functionSize, int changes, bool zeros = false) {
  using Kind = UpdateCommand::Kind;
  Update u = Update::manyMoves(seed, size, 0);
  if (zeros) putZeroRuns(u.oldFile, seed, 0, size, 16 * functionSize);
  std::mt19937_64 random(seed);
  auto below = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
  std::vector<UpdateCommand> moves;
  int64_t shift = 0;
  for (int64_t at = 0; at < size;) {
    int64_t length = std::min(size - at, functionSize / 2 + below(functionSize));
    shift += below(40);
    if (below(8) != 0) moves.push_back(UpdateCommand{Kind::kMove, true, at, at + shift, length, 0, {}});
    at += length;
  }
  u.commands.assign(moves.rbegin(), moves.rend());  // from the top: each reads bytes not yet moved
  int64_t end = size + shift;
  for (int i = 0; i < changes; ++i) {
    int64_t n = 1 + below(std::min<int64_t>(3000, functionSize));
    Bytes bytes(static_cast<size_t>(n));
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    u.commands.push_back(UpdateCommand{below(3) == 0 ? Kind::kWrite : Kind::kAdd, true, below(end - n), 0, 0,
                                       0, std::move(bytes)});
  }
  u.newFile = applyModel(u.oldFile, u.commands);
  return u;
}

TEST(JournalCrashPoints, RelinkedFileThenAddsAllOver) {
  struct Case {
    int64_t size, functionSize;
    int changes;
    int64_t stride;
    bool zeros;
  };
  // The second one's stash is larger than the held-back changes' memory:
  // the record is written and read back in pieces. The third's OLD has runs
  // of zeros: its record keeps ranges of zeros among the stored ones.
  for (const Case& c : {Case{256 << 10, 1500, 120, kThinning, false}, Case{8 << 20, 6000, 300, 7 * kThinning, false},
                        Case{256 << 10, 1500, 120, kThinning, true}}) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.zeros ? " with zeros" : ""));
    crashAtEveryOperation(relinked(41 + c.size, c.size, c.functionSize, c.changes, c.zeros), 6, c.stride);
  }
}

// Moves that run alone in steps, each step's stash read a chunk at a time,
// over runs of zeros: one whose stash has them at its edges, across chunks
// and between stored bytes, one whose stash is zeros only (no byte stored),
// then adds over what they moved.
TEST(JournalCrashPoints, LargeMovesOverRunsOfZeros) {
  using Kind = UpdateCommand::Kind;
  Update u = Update::manyMoves(31, 16 << 20, 0);
  const int64_t mixedLength = (7 << 20) + 40000;
  putZeroRuns(u.oldFile, 31, 0, 40000 + mixedLength, 1536 << 10);
  const int64_t zerosFrom = 8 << 20, zerosLength = (7 << 20) + (512 << 10);
  std::fill_n(u.oldFile.begin() + zerosFrom, zerosLength + 65536, uint8_t{0});
  u.commands = {
      UpdateCommand{Kind::kMove, true, 40000, 0, mixedLength, 0, {}},
      UpdateCommand{Kind::kMove, true, zerosFrom, zerosFrom + 16384, zerosLength, 0, {}},
      UpdateCommand{Kind::kAdd, true, 1 << 20, 0, 0, 0, Bytes(5000, 3)},
      UpdateCommand{Kind::kAdd, true, (9 << 20) + 100, 0, 0, 0, Bytes(3000, 7)},
  };
  u.newFile = applyModel(u.oldFile, u.commands);
  crashAtEveryOperation(u, 7, kThinning);
}

// While adds are held back, they read their bases from a chunk of the
// target read ahead: every other change of those bytes (a fill, a move, a
// size change, a write too large to hold, the held changes themselves once
// another add lands on them) must reach the next add's base, at every crash
// point too. Code adds (predicted from a shift map: each base is predicted
// again on replay, from the bytes the journal kept) as well.
TEST(JournalCrashPoints, AddsAfterOtherChangesOfTheirBytes) {
  using Kind = UpdateCommand::Kind;
  auto bytes = [](int64_t n, uint8_t seed) {
    Bytes b(static_cast<size_t>(n));
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
  };
  auto add = [&](int64_t at, int64_t n, uint8_t seed) {
    return UpdateCommand{Kind::kAdd, true, at, 0, 0, 0, bytes(n, seed)};
  };
  auto codeAdd = [&](int64_t at, int64_t n, uint8_t seed, CodeForm form) {
    UpdateCommand c{Kind::kCodeAdd, true, at, 0, 0, 0, bytes(n, seed)};
    c.form = form;
    c.oldAddress = 0x7F000 + static_cast<uint64_t>(at);
    return c;
  };
  struct Case {
    const char* name;
    UpdateCommand between;
  };
  const Case cases[] = {
      {"fill", UpdateCommand{Kind::kFill, true, 5000, 3000, 0, 0x5A, {}}},
      {"move", UpdateCommand{Kind::kMove, true, 200000, 5500, 2000, 0, {}}},
      {"shrink", UpdateCommand{Kind::kResize, true, 6000, 0, 0, 0, {}}},
      {"large write", UpdateCommand{Kind::kWrite, true, 4000, 0, 0, 0, bytes(7 << 20, 3)}},
      {"add over held adds", add(4100, 900, 9)},
      {"code add over held adds", codeAdd(4100, 900, 9, CodeForm::kInstructions)},
  };
  for (bool code : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (code ? ", code adds" : ""));
      Update u = Update::manyMoves(31, 1 << 20, 0);
      u.commands = {add(4000, 2000, 1), add(7000, 500, 2), c.between, add(4500, 4000, 5), add(300000, 100, 6)};
      if (code) {
        u.commands[0] = codeAdd(4000, 2000, 1, CodeForm::kInstructions);
        u.commands[3] = codeAdd(4500, 4000, 5, CodeForm::kBaseRelative);
        u.commands[4] = codeAdd(300000, 100, 6, CodeForm::kSelfRelative);
      }
      if (code || c.between.kind == Kind::kCodeAdd) {
        // Random OLD bytes hold a call or jump every few hundred bytes, and
        // every 4-byte word aims somewhere: the map covers 4 GiB in three shifts.
        u.shifts = {{0, 0x80000, 0x10},
                    {0x80000, 0x10000000, static_cast<uint32_t>(-0x30)},
                    {0x10000000, 0xF0000000, 0x1234}};
        ASSERT_FALSE(applyModel(u.oldFile, u.commands, u.shifts) == applyModel(u.oldFile, u.commands))
            << "the prediction changes bytes";
      }
      u.newFile = applyModel(u.oldFile, u.commands, u.shifts);
      crashAtEveryOperation(u, 40, c.between.data.size() > (1 << 20) ? 7 : 1);
    }
  }
}

// A whole run of an update on a simulated disk, no crash: its result must be
// NEW; what it cost in barriers and journal syncs.
struct RunCounts {
  uint64_t barriers = 0;
  uint64_t journalSyncs = 0;
};
RunCounts countsOf(const Update& update) {
  SimDisk disk = diskWith(update.oldFile);
  SimJournalPlace place(disk);
  ResumableRun run(place, bindingOf(update));
  EXPECT_EQ(run.start(update.oldFile.size(), 1 << 20), selfpatch::Outcome::kDone);
  auto guard =
      std::make_unique<journal::WriteAheadGuard>(std::make_unique<SimFile>(disk, disk.files["target"]));
  guard->setJournal(run.journal());
  auto stream = platform::FileStream::over(std::move(guard), true);
  journal::JournalingExecutor executor(*stream, run.journal(), false);
  executor.setInterruptCheck(nullptr);
  EXPECT_TRUE(executor.begin().ok() && update.feed(executor).ok() && stream->close());
  EXPECT_TRUE(disk.files["target"]->current == update.newFile);
  return {executor.barriers(), run.journal()->syncs()};
}

// Barriers by need: a run of many small moves, each overlapping its own
// source and the sources of the moves before it, shares a few barriers
// (the old rule took two per move: over 6,000 here).
TEST(JournalBarriers, ManyMovesShareFewBarriers) {
  Update update = Update::manyMoves(22, 1 << 20, 3000);
  RunCounts counts = countsOf(update);
  std::printf("%zu commands: %llu barriers, %llu journal syncs\n", update.commands.size(),
              static_cast<unsigned long long>(counts.barriers), static_cast<unsigned long long>(counts.journalSyncs));
  // One for every write, fill or add that lands on sources read since the
  // last barrier, at most (the old rule: two a move).
  EXPECT_LT(counts.barriers, update.commands.size() - 3000 + 3000 / 64);
}

// A large move in steps, then tens of thousands of small writes all over the
// file, in order (the full-size workload's shape): after the last step only
// that step's source needs keeping, and once a barrier has left nothing read
// to protect, the writes (more ranges than W keeps) need no more barriers.
// Before, every 16,384 writes took one, and the writes over any part of the
// move's source were kept. Crashes at points all over it end in NEW.
Update movedThenScatteredWrites(int writes) {
  using Kind = UpdateCommand::Kind;
  const int64_t size = 16 << 20, shift = 100000;
  Update u = Update::manyMoves(51, size, 0);
  u.commands = {UpdateCommand{Kind::kMove, true, 0, shift, size - shift, 0, {}}};
  std::mt19937_64 random(51);
  const int64_t spacing = size / writes;
  for (int i = 0; i < writes; ++i) {
    Bytes bytes(8);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    u.commands.push_back(UpdateCommand{Kind::kWrite, true, i * spacing + static_cast<int64_t>(random() % 64), 0, 0,
                                       0, std::move(bytes)});
  }
  u.newFile = applyModel(u.oldFile, u.commands);
  return u;
}

TEST(JournalBarriers, ScatteredWritesAfterALargeMoveTakeNoBarrierForTheirNumber) {
  Update update = movedThenScatteredWrites(60000);
  const uint64_t steps = 3;  // (16 MiB - shift) in steps of shift + 6 MiB
  uint64_t barriers = countsOf(update).barriers;
  std::printf("%zu commands: %llu barriers\n", update.commands.size(), static_cast<unsigned long long>(barriers));
  // The steps', and one while the last step's source is still read by a
  // replay (the writes outgrow W before they have passed it).
  EXPECT_LE(barriers, steps + 1);
}

TEST(JournalCrashPoints, ScatteredWritesAfterALargeMove) {
  crashAtEveryOperation(movedThenScatteredWrites(60000), 52, kThinning);
}

// A run that could make no journal goes on without one: it keeps nothing for
// a replay, so its memory does not grow with the patch's commands.
TEST(JournalBarriers, WithoutAJournalNothingIsTracked) {
  Update update = Update::random(7, 2 << 20, 50000);
  SimDisk disk = diskWith(update.oldFile);
  auto stream = platform::FileStream::over(std::make_unique<SimFile>(disk, disk.files["target"]), true);
  journal::JournalingExecutor executor(*stream, nullptr, false);
  executor.setInterruptCheck(nullptr);
  ASSERT_TRUE(executor.begin().ok() && update.feed(executor).ok() && stream->close());
  EXPECT_TRUE(disk.files["target"]->current == update.newFile);
  EXPECT_EQ(executor.trackedRanges(), 0);
}

// A soak over fresh random updates, for as long as SELFPATCH_SOAK_SECONDS
// says (skipped without it): each seed's update (random commands of every
// kind, or many small moves; sizes, adds and step kinds varying with the
// seed) takes a few chains of one to three crashes at random operations.
// A failure names its seed; SELFPATCH_SOAK_SEED starts the sweep there.
TEST(JournalSoak, RandomUpdatesAndCrashChains) {
  const char* seconds = std::getenv("SELFPATCH_SOAK_SECONDS");
  if (!seconds) GTEST_SKIP() << "set SELFPATCH_SOAK_SECONDS to run";
  const char* from = std::getenv("SELFPATCH_SOAK_SEED");
  const uint64_t first = from ? std::strtoull(from, nullptr, 10) : 1000;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoll(seconds));
  int64_t updates = 0, chains = 0;
  ChainCounts counts;
  for (uint64_t seed = first; std::chrono::steady_clock::now() < end; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    const int64_t size = int64_t{64} << (10 + random() % 6);  // 64 KiB to 2 MiB
    Update update = random() % 3 == 0
                        ? Update::manyMoves(seed, size, 50 + static_cast<int>(random() % 2000))
                        : Update::random(seed, size, static_cast<int64_t>(random() % (10 << 20)),
                                         random() % 4 == 0);
    journal::Binding binding = bindingOf(update);
    SimDisk clean = diskWith(update.oldFile);
    ASSERT_EQ(runOnce(clean, update, binding), Outcome::kDone);
    ASSERT_TRUE(clean.files["target"]->durable == update.newFile);
    const int64_t operations = clean.operations();
    for (int chain = 0; chain < 4; ++chain, ++chains) {
      SCOPED_TRACE(chain);
      crashChainEndsInNew(update, binding, operations, random, counts);
      if (HasFatalFailure()) return;
    }
    ++updates;
  }
  std::printf("seeds %llu to %llu: %lld updates, %lld chains, %lld crashes\n",
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + updates),
              static_cast<long long>(updates), static_cast<long long>(chains), static_cast<long long>(counts.crashes));
}

// Stopping at an interruption leaves what a kill would: the next run
// finishes. The check is asked before each command and each move step.
int checksLeft;
bool countdown() { return --checksLeft < 0; }

TEST(JournalInterrupt, StoppedRunFinishesWhenRunAgain) {
  Update update = Update::random(5, 2 << 20, 50000);
  journal::Binding binding = bindingOf(update);
  for (int stopAt : {0, 1, 2, 5, 11, 30, 60}) {
    SCOPED_TRACE(stopAt);
    SimDisk disk = diskWith(update.oldFile);
    checksLeft = stopAt;
    ASSERT_EQ(runOnce(disk, update, binding, countdown), Outcome::kInterrupted);
    EXPECT_EQ(disk.files.count("journal"), 1u);
    ASSERT_EQ(runOnce(disk, update, binding), Outcome::kDone);
    EXPECT_TRUE(disk.files["target"]->current == update.newFile);
    EXPECT_EQ(disk.files.count("journal"), 0u);
  }
}

}  // namespace
}  // namespace selfpatch::testing
