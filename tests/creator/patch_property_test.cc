// The whole way, as a user goes it: `selfpatch create` makes a patch
// program, the patch program turns a copy of OLD into NEW, and a second run
// finds the target already patched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pair_generator.h"
#include "payload_expectations.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace selfpatch::creator::testing {
namespace {

using selfpatch::testing::readFile;
using selfpatch::testing::runProcess;
using selfpatch::testing::TempDir;
using selfpatch::testing::writeFile;

void createAndApply(const FilePair& pair) {
  SCOPED_TRACE(pair.name);
  TempDir dir;
  const std::string oldPath = dir.file("old.bin");
  const std::string newPath = dir.file("new.bin");
  const std::string patch = dir.file("patch");
  const std::string target = dir.file("target.bin");
  writeFile(oldPath, pair.oldData);
  writeFile(newPath, pair.newData);

  auto created =
      runProcess({SELFPATCH_TOOL_PATH, "create", oldPath, newPath, "-o", patch, "--format", "1.0"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "");
  struct stat info;
  ASSERT_EQ(stat(patch.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u) << "the patch is executable";

  auto commands = decodePayload(patch);
  expectWellFormed(commands, pair.oldData, pair.newData);
  const bool hasRegions = !commands.empty() && commands.front().code == CMD_VERIFY;
  EXPECT_FALSE(pair.oldData != pair.newData && oldLooksPatched(commands, pair.oldData))
      << "OLD is not taken for patched";

  writeFile(target, pair.oldData);
  auto first = runProcess({patch, target});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_TRUE(readFile(target) == pair.newData) << "the patch turns OLD into NEW";

  auto second = runProcess({patch, target});
  EXPECT_EQ(second.status, 0);
  // Without regions (OLD equal to NEW, or NEW a cut OLD) the second run
  // applies again, which changes nothing.
  EXPECT_EQ(second.out, hasRegions ? "ERROR: " + target + " was already patched\n\n" : "");
  EXPECT_TRUE(readFile(target) == pair.newData);
}

TEST(PatchPropertyTest, EveryKindOfEdit) {
  for (const FilePair& pair : editKinds(3)) createAndApply(pair);
}

TEST(PatchPropertyTest, RandomEdits) {
  for (uint64_t seed = 1000; seed < 1006; ++seed) createAndApply(randomPair(seed, 100000));
}

}  // namespace
}  // namespace selfpatch::creator::testing
