// The journal of real patch runs: made whole before the target changes, or
// the run refuses; beside a target of any name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "journal/update_model.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

const std::string kDone = "完成\n";
const std::string kFailed = "失败\n";

// A disk that can't hold the journal (here: a file size limit below the
// journal's size and above the target's): the run refuses before the target
// changes, instead of failing halfway when the journal can't grow.
TEST(JournalSpace, NoRoomForTheJournalRefusesBeforeTheTargetChanges) {
  TempDir dir;
  Update update = Update::manyMoves(31, 256 << 10, 300);
  std::string patch = dir.file("patch"), target = dir.file("target");
  makePatch(patch, update.payload());
  writeFile(target, update.oldFile);
  ProcessOptions options;
  options.fileSizeLimit = 1 << 20;
  ProcessResult r = runProcess({patch, target}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR: write file " + target + ".selfpatch-journal failed\n\n");
  EXPECT_EQ(r.err, kFailed);
  EXPECT_TRUE(readFile(target) == update.oldFile);
  EXPECT_FALSE(fileExists(target + ".selfpatch-journal"));
  EXPECT_FALSE(fileExists(target + ".selfpatch-journal.new"));

  // With room, the journal is made whole: allocated, not sparse.
  r = runProcess({patch, target});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(readFile(target) == update.newFile);
}

// A run stopped halfway (here by a write past a file size limit), then the
// target deleted and another file put in its place, which gets the same
// inode number: the journal is not this file's, and nothing is replayed onto
// it.
TEST(JournalBinding, AReplacedFileIsNotResumed) {
  TempDir dir;
  Update update = Update::manyMoves(33, 3 << 20, 400);
  UpdateCommand grow{UpdateCommand::Kind::kWrite, true, 72 << 20, 0, 0, 0, Bytes(100, 7)};
  update.commands.push_back(grow);
  update.newFile = applyModel(update.oldFile, update.commands);
  std::string patch = dir.file("patch"), target = dir.file("target");
  makePatch(patch, update.payload());
  writeFile(target, update.oldFile);
  ProcessOptions limited;
  limited.fileSizeLimit = 64 << 20;  // above the journal's size (at most 64 MiB)
  ProcessResult r = runProcess({patch, target}, limited);
  ASSERT_EQ(r.status, 1);
  ASSERT_EQ(r.out, "ERROR: write file " + target + " failed\n\n");
  ASSERT_TRUE(fileExists(target + ".selfpatch-journal"));

  struct stat before;
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  std::remove(target.c_str());
  Bytes other = update.oldFile;
  for (size_t i = 0; i < other.size(); i += 4096) other[i] ^= 0x5A;
  writeFile(target, other);
  struct stat after;
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  r = runProcess({patch, target});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ERROR: " + target +
                ".selfpatch-journal was left by another patch or for another file; run that patch again, "
                "or delete it if the file was restored\n\n");
  EXPECT_TRUE(readFile(target) == other);
  std::printf("the new file %s the inode number of the one it replaced\n",
              after.st_ino == before.st_ino ? "got" : "did not get");
}

// A target whose name leaves no room for the journal's suffix still gets a
// journal (under a shortened name; see journal_place_test.cc).
TEST(JournalName, ALongTargetNameKeepsAJournal) {
  TempDir dir;
  Update update = Update::random(32, 4 << 20, 100000);
  std::string patch = dir.file("patch"), target = dir.file(std::string(250, 'n'));
  makePatch(patch, update.payload());
  writeFile(target, update.oldFile);
  // Without a journal the run would say so on its output.
  ProcessResult r = runProcess({patch, target});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kDone);
  EXPECT_TRUE(readFile(target) == update.newFile);
}

}  // namespace
}  // namespace selfpatch::testing
