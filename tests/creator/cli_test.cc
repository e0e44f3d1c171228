// The `selfpatch` command line: usage errors, refusing to overwrite, --force,
// --stub, and what inspect shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/payload11_builder.h"
#include "support/payload_builder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace selfpatch::creator::testing {
namespace {

using selfpatch::testing::Bytes;
using selfpatch::testing::fileExists;
using selfpatch::testing::patternBytes;
using selfpatch::testing::readFile;
using selfpatch::testing::runProcess;
using selfpatch::testing::TempDir;
using selfpatch::testing::writeFile;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldData = patternBytes(20000, 1);
    newData = oldData;
    newData.insert(newData.begin() + 5000, 300, 0x41);
    newData[15000] ^= 0xFF;
    writeFile(oldPath, oldData);
    writeFile(newPath, newData);
  }

  selfpatch::testing::ProcessResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), SELFPATCH_TOOL_PATH);
    return runProcess(args);
  }

  // Names in the directory besides OLD and NEW: no temporary file stays behind.
  std::vector<std::string> others() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      if (name != "old" && name != "new") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  std::string oldPath = dir.file("old");
  std::string newPath = dir.file("new");
  std::string patch = dir.file("patch");
  Bytes oldData, newData;
};

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"create", oldPath, newPath},
      {"create", oldPath, "-o", patch},
      {"create", oldPath, newPath, dir.file("third"), "-o", patch},
      {"create", oldPath, newPath, "-o"},
      {"create", oldPath, newPath, "-o", patch, "--fast"},
      {"inspect"},
      {"inspect", patch, patch},
      {"inspect", patch, "--verbose"},
  };
  for (const auto& args : cases) {
    auto result = tool(args);
    std::string line = args.empty() ? "" : args[0];
    EXPECT_EQ(result.status, 2) << line << " " << args.size();
    EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(others(), std::vector<std::string>{});
}

TEST_F(CliTest, HelpAndVersion) {
  auto help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("selfpatch create OLD NEW -o PATCH"), std::string::npos);
  EXPECT_EQ(tool({"create", "--help"}).out, help.out);
  auto version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("selfpatch 1.0.0", 0), 0u);
}

TEST_F(CliTest, FailuresExitWithOneAndWriteNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"create", dir.file("missing"), newPath, "-o", patch},
      {"create", oldPath, dir.path(), "-o", patch},
      {"create", oldPath, newPath, "-o", patch, "--stub", dir.file("missing")},
      {"create", oldPath, newPath, "-o", dir.file("no/such/dir/patch")},
      {"inspect", dir.file("missing")},
      {"inspect", oldPath},
  };
  for (const auto& args : cases) {
    auto result = tool(args);
    EXPECT_EQ(result.status, 1) << args[1] << " " << args[2];
    EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u) << result.err;
    EXPECT_EQ(others(), std::vector<std::string>{});
  }
}

TEST_F(CliTest, RefusesToOverwriteWithoutForce) {
  writeFile(patch, {1, 2, 3});
  auto refused = tool({"create", oldPath, newPath, "-o", patch});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_EQ(readFile(patch), (Bytes{1, 2, 3}));

  auto forced = tool({"create", oldPath, newPath, "-o", patch, "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_GT(readFile(patch).size(), 3u);
  EXPECT_EQ(others(), std::vector<std::string>{"patch"});

  // Not even --force writes over an input.
  auto onInput = tool({"create", oldPath, newPath, "-o", oldPath, "--force"});
  EXPECT_EQ(onInput.status, 1);
  EXPECT_EQ(readFile(oldPath), oldData);
}

TEST_F(CliTest, StubGoesInFrontOfThePayload) {
  const std::string stub = dir.file("stub");
  writeFile(stub, readFile(SELFPATCH_APPLY_PATH));
  chmod(stub.c_str(), 0755);
  auto result = tool({"create", oldPath, newPath, "-o", patch, "--stub", stub});
  ASSERT_EQ(result.status, 0) << result.err;
  Bytes stubBytes = readFile(stub);
  Bytes patchBytes = readFile(patch);
  ASSERT_GT(patchBytes.size(), stubBytes.size());
  EXPECT_TRUE(std::equal(stubBytes.begin(), stubBytes.end(), patchBytes.begin()));

  const std::string target = dir.file("target");
  writeFile(target, oldData);
  EXPECT_EQ(runProcess({patch, target}).status, 0);
  EXPECT_EQ(readFile(target), newData);
}

TEST_F(CliTest, InspectShowsThePayload) {
  ASSERT_EQ(tool({"create", oldPath, newPath, "-o", patch, "--format", "1.0"}).status, 0);
  auto summary = tool({"inspect", patch});
  EXPECT_EQ(summary.status, 0) << summary.err;
  for (const char* line : {"Version         1.0.0\n", "Verify regions (compared before patching): 4\n",
                           "  MOVE                 1              25  moving 15000 bytes\n",
                           "Literal sizes (bytes per CMD_WRITE)\n"}) {
    EXPECT_NE(summary.out.find(line), std::string::npos) << line << "\n" << summary.out;
  }
  EXPECT_EQ(summary.out.find("  MOVE   source="), std::string::npos);

  auto listing = tool({"inspect", patch, "--commands"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_NE(listing.out.find("MOVE   source=5000 destination=5300 length=15000"), std::string::npos)
      << listing.out;
  EXPECT_NE(listing.out.find("WRITE  absolute offset=5000 count=300"), std::string::npos) << listing.out;
}

// The default format is 1.1: inspect shows its records and the commands
// through the applier's decoder; the patch refuses a file that is not OLD.
TEST_F(CliTest, CreatesFormat11ByDefault) {
  ASSERT_EQ(tool({"create", oldPath, newPath, "-o", patch}).status, 0);
  auto summary = tool({"inspect", patch});
  EXPECT_EQ(summary.status, 0) << summary.err;
  for (const std::string line : {"Version         1.1.0\n", "Updates (OLD)     20000 bytes, xxh3-128 ",
                                 "Makes (NEW)       20300 bytes", " (ok)\n",
                                 "  MOVE                 1              25  moving 15000 bytes\n"}) {
    EXPECT_NE(summary.out.find(line), std::string::npos) << line << "\n" << summary.out;
  }
  EXPECT_EQ(summary.out.find("Verify regions"), std::string::npos);
  auto listing = tool({"inspect", patch, "--commands"});
  EXPECT_NE(listing.out.find("MOVE   source=5000 destination=5300 length=15000"), std::string::npos)
      << listing.out;
  EXPECT_NE(listing.out.find("WRITE  absolute offset=5000 count=300"), std::string::npos) << listing.out;

  const std::string target = dir.file("target");
  writeFile(target, newData);
  writeFile(target, oldData);
  EXPECT_EQ(runProcess({patch, target}).status, 0);
  EXPECT_EQ(readFile(target), newData);
  Bytes other = oldData;
  other[100] ^= 1;
  writeFile(target, other);
  auto refused = runProcess({patch, target});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "ERROR: " + target + " is not the file this patch updates\n\n");

  // One byte of the payload damaged: inspect says so.
  Bytes bytes = readFile(patch);
  bytes[bytes.size() - 30] ^= 1;  // the last literal byte
  writeFile(patch, bytes);
  auto damaged = tool({"inspect", patch});
  EXPECT_NE(damaged.out.find("(DAMAGED"), std::string::npos) << damaged.out;

  auto badFormat = tool({"create", oldPath, newPath, "-o", dir.file("p2"), "--format", "2.0"});
  EXPECT_EQ(badFormat.status, 2);

  // Records that don't hold: inspect fails and says so.
  Bytes broken = selfpatch::testing::Payload11Builder().end().build();
  broken[16] = 0;  // the identity tag
  writeFile(patch, broken);
  auto refusedRecords = tool({"inspect", patch});
  EXPECT_EQ(refusedRecords.status, 1);
  EXPECT_NE(refusedRecords.err.find("1.1 records are missing or invalid"), std::string::npos)
      << refusedRecords.err;
}

TEST_F(CliTest, InspectReportsBrokenPayloads) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;
  };
  using selfpatch::testing::PayloadBuilder;
  using selfpatch::testing::wrapPayload;
  Bytes truncated = wrapPayload({0x10, 0x00, 0x05, 1, 2});
  const Case cases[] = {
      {"undefined command", wrapPayload({0x05}), "undefined command byte 05"},
      {"no end", wrapPayload({0x04, 1, 0, 0, 0, 0, 0, 0, 0}), "without CMD_END"},
      {"write runs into the trailer", truncated, "runs into the trailer"},
      {"newer version", PayloadBuilder().end().build(1, 0, 1), "version 1.0.1"},
      {"trailer beyond the file", Bytes{1,  2,  3,  4,  5,  6,  7,  8,  9,    10,   11,   12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 0xFF, 0xFF, 0xFF, 0,  0,  0,  0,  0},
       "holds no payload"},
  };
  for (const Case& c : cases) {
    writeFile(patch, c.payload);
    auto result = tool({"inspect", patch});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << c.name << ": " << result.err;
  }
}

}  // namespace
}  // namespace selfpatch::creator::testing
