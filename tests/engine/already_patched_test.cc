// The leading CMD_VERIFY records decide whether the target is already patched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/engine_fixture.h"
#include "support/process.h"

namespace selfpatch::testing {
namespace {

using AlreadyPatchedTest = EngineTest;

// The caller keeps offset + length within bytes; for a region reaching past the target's end, that
// means digesting just the part that exists.
platform::Sha256Digest digestOf(const Bytes& bytes, size_t offset, size_t length) {
  return platform::sha256(bytes.data() + offset, length);
}

struct Stamp {
  timespec modified;
  off_t size;
};
Stamp stampOf(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  return {st.st_mtim, st.st_size};
}

TEST_F(AlreadyPatchedTest, AllLeadingRecordsMatchLeavesTargetUntouched) {
  const Bytes patched = patternBytes(5000, 9);
  // What follows the records is never interpreted: a move, CMD_END, an undefined byte.
  const Bytes followers[] = {{CMD_END}, {CMD_MOVE}, {0x77}};
  for (const auto& follower : followers) {
    SCOPED_TRACE(static_cast<int>(follower[0]));
    // The file is written afresh for each follower, and before utimensat, since writing it would
    // set the modification time to now.
    setTarget(patched);
    // An old modification time, so any write would show.
    timespec old[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, target().c_str(), old, 0);
    // Read back from the file, not taken from old, so a file system that rounds times gives the
    // same value in both stamps.
    Stamp before = stampOf(target());

    PayloadBuilder builder;
    builder.verify(100, 256, digestOf(patched, 100, 256))
        .verify(4000, 256, digestOf(patched, 4000, 256))
        .verify(7, 0, platform::sha256(nullptr, 0))
        .raw(follower)
        .move(0, 10, 100)
        .end();
    std::string patch = dir_.file("patch");
    makePatch(patch, builder.build());
    ProcessResult result = runProcess({patch, target()});
    // An already patched target counts as success: the status is 0, although the message starts
    // with ERROR and goes to standard output.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "ERROR: " + target() + " was already patched\n\n");
    EXPECT_EQ(result.err, "完成\n");
    EXPECT_EQ(targetBytes(), patched);
    Stamp after = stampOf(target());
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
  }
}

TEST_F(AlreadyPatchedTest, RecordsThatDoNotAllMatchLetTheCommandsRun) {
  const Bytes target = patternBytes(3000, 10);
  const platform::Sha256Digest wrong{};
  struct Case {
    const char* name;
    PayloadBuilder records;
    size_t markerAt;  // where the relative write after the records lands
  };
  // Each marker lands where the check left the position. The region at 2900 has only 100 of its
  // 200 bytes, so the position stops at 3000, not 3100, and the digest of those 100 bytes does not
  // count as a match. The region at 5000 has nothing to read and leaves the position at its own
  // start.
  std::vector<Case> cases = {
      {"no records", PayloadBuilder(), 0},
      {"zero-length region with a wrong digest", PayloadBuilder().verify(50, 0, wrong), 50},
      {"region reaching past the end", PayloadBuilder().verify(2900, 200, digestOf(target, 2900, 100)), 3000},
      {"region wholly past the end", PayloadBuilder().verify(5000, 10, wrong), 5000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    setTarget(target);
    PayloadBuilder builder = c.records;
    builder.writeRelative(0, {0xEE}).end();
    ASSERT_TRUE(apply(builder)) << output_;
    Bytes bytes = targetBytes();
    // Guards the index below; for the markers at 3000 and 5000 it also shows that the write made
    // the 3000-byte target longer.
    ASSERT_GT(bytes.size(), c.markerAt);
    EXPECT_EQ(bytes[c.markerAt], 0xEE);
  }
}

// The first differing region ends the check: the third record is not read,
// so the position stays just past the second region.
TEST_F(AlreadyPatchedTest, FirstDifferenceEndsTheCheck) {
  const Bytes target = patternBytes(3000, 10);
  setTarget(target);
  // The first region matches and ends at 30, the second differs and ends at 600. Had the third
  // been read, the position would be 1 and the marker would land there.
  ASSERT_TRUE(apply(PayloadBuilder()
                        .verify(10, 20, digestOf(target, 10, 20))
                        .verify(500, 100, platform::Sha256Digest{})
                        .verify(0, 1, platform::Sha256Digest{})
                        .writeRelative(0, {0xEE})
                        .end()));
  EXPECT_EQ(targetBytes()[600], 0xEE);
}

TEST_F(AlreadyPatchedTest, ZeroLengthRegionMatchesOnlyTheEmptyDigest) {
  setTarget(patternBytes(100, 11));
  // If the record did not match, the write would put 1 at offset 0; the message and the unchanged
  // bytes show that no command ran.
  EXPECT_TRUE(
      apply(PayloadBuilder().verify(50, 0, platform::sha256(nullptr, 0)).writeAbsolute(0, {1}).end()));
  EXPECT_EQ(output_, "ERROR: " + target() + " was already patched\n\n");
  EXPECT_EQ(targetBytes(), patternBytes(100, 11));
}

TEST_F(AlreadyPatchedTest, VerifyAfterAnotherCommandIsNeverCompared) {
  const Bytes target = patternBytes(100, 12);
  setTarget(target);
  // The digest fits the target as it was before the write, yet the run goes on and reports
  // nothing, because a command came first.
  ASSERT_TRUE(apply(PayloadBuilder().writeAbsolute(0, {1}).verify(0, 100, digestOf(target, 0, 100)).end()));
  EXPECT_EQ(output_, "");
  EXPECT_EQ(targetBytes()[0], 1);
}

TEST_F(AlreadyPatchedTest, LargeRegionIsHashedInPieces) {
  // 3 MiB with the region starting at offset 1, so its 3145727 bytes do not divide into pieces of
  // an even size and the last one is short.
  const Bytes target = patternBytes(3 << 20, 13);
  setTarget(target);
  EXPECT_TRUE(
      apply(PayloadBuilder().verify(1, target.size() - 1, digestOf(target, 1, target.size() - 1)).end()));
  // The local target hides the fixture's method of the same name, hence this->.
  EXPECT_EQ(output_, "ERROR: " + this->target() + " was already patched\n\n");
}

TEST_F(AlreadyPatchedTest, ReadOnlyPatchedTargetStillFailsToOpen) {
  const Bytes patched = patternBytes(100, 14);
  setTarget(patched);
  chmod(target().c_str(), 0444);
  std::string patch = dir_.file("patch");
  makePatch(patch, PayloadBuilder().verify(0, 100, digestOf(patched, 0, 100)).end().build());
  // Lets the unprivileged process reach the files in the directory, so that the open fails on the
  // target's own mode.
  chmod(dir_.path().c_str(), 0755);
  ProcessOptions options;
  options.unprivileged = true;  // root could open it for writing
  ProcessResult result = runProcess({patch, target()}, options);
  // The record would match, but the target has to open for writing before that can be reported.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "ERROR: open file " + target() + " failed\n\n");
}

TEST_F(AlreadyPatchedTest, SecondRunReportsAlreadyPatched) {
  const Bytes original = patternBytes(1000, 15);
  Bytes patched = original;
  std::fill(patched.begin() + 200, patched.begin() + 300, 0x5A);
  setTarget(original);
  std::string patch = dir_.file("patch");
  // The record holds the digest of the filled bytes, not the original ones: it differs on the
  // first run, so the fill happens, and matches on the second.
  makePatch(
      patch,
      PayloadBuilder().verify(200, 100, digestOf(patched, 200, 100)).fill(200, 100, 0x5A).end().build());

  ProcessResult first = runProcess({patch, target()});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "完成\n");
  EXPECT_EQ(targetBytes(), patched);

  ProcessResult second = runProcess({patch, target()});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "ERROR: " + target() + " was already patched\n\n");
  EXPECT_EQ(targetBytes(), patched);
}

}  // namespace
}  // namespace selfpatch::testing
