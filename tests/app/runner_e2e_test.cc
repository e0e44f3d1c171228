// The applier as a user runs it: a copy of selfpatch-apply with a payload
// appended, run as a process. Exact standard output, outcome and status;
// each run also through `selfpatch apply PATCH TARGET` (RunnerWays), which
// must print, report and end alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/patch_runners.h"
#include "support/payload_builder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

const std::string kDone = "完成\n";
const std::string kFailed = "失败\n";

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    patch_ = dir_.file("patch");
    target_ = dir_.file("target");
    writeFile(target_, original_);
    makePatch(patch_, PayloadBuilder().writeAbsolute(0, {0xAB}).end().build());
  }
  // The patch's own path as the system resolves it.
  std::string resolvedPatch() const {
    char buffer[4096];
    return realpath(patch_.c_str(), buffer);
  }

  TempDir dir_;
  std::string patch_, target_;
  const Bytes original_ = patternBytes(64, 1);
};

// The same runs through the patch executable and through `selfpatch apply`.
class RunnerWays : public RunnerTest, public ::testing::WithParamInterface<PatchRunner> {
 protected:
  // Applies the patch at patch (the fixture's by default) with args.
  ProcessResult run(const std::vector<std::string>& args, const ProcessOptions& options = {},
                    const std::string& patch = "") {
    return runProcess(patchCommand(GetParam(), patch.empty() ? patch_ : patch, args), options);
  }
};

TEST_P(RunnerWays, AppliesAndSaysDone) {
  ProcessResult result = run({target_});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kDone);
  EXPECT_EQ(readFile(target_)[0], 0xAB);
}

TEST_F(RunnerTest, WrongArgumentCountPrintsNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{{patch_}, {patch_, target_, target_}}) {
    ProcessResult result = runProcess(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kFailed);
  }
  EXPECT_EQ(readFile(target_), original_);
}

TEST_P(RunnerWays, TargetThatCannotBeOpened) {
  std::string directory = dir_.file("sub");
  mkdir(directory.c_str(), 0755);
  struct Case {
    std::string argument;
  } cases[] = {{""}, {dir_.file("missing")}, {directory}, {"relative\\with\\backslashes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    ProcessResult result = run({c.argument});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "ERROR: open file " + c.argument + " failed\n\n");
    EXPECT_EQ(result.err, kFailed);
  }
}

// A name that is not valid in the locale's encoding still opens and appears
// in messages as the very bytes given.
TEST_P(RunnerWays, FileNamesKeepTheirBytes) {
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ProcessOptions options;
    options.locale = locale;
    std::string odd = dir_.file("t\xFF\xE6\x96\x87");
    writeFile(odd, original_);
    ProcessResult result = run({odd}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(odd)[0], 0xAB);
    result = run({odd + "-missing"}, options);
    EXPECT_EQ(result.out, "ERROR: open file " + odd + "-missing failed\n\n");
    EXPECT_EQ(result.err, kFailed);  // readable also under the C locale
  }
}

TEST_P(RunnerWays, RefusedPayloadsLeaveTheTargetUnchanged) {
  Bytes good = PayloadBuilder().writeAbsolute(0, {0xAB}).end().build();
  auto withVersion = [&](uint8_t a, uint8_t b, uint8_t c) {
    return PayloadBuilder().writeAbsolute(0, {0xAB}).end().build(a, b, c);
  };
  auto withTrailer = [&](uint64_t length) {
    Bytes p = good;
    Bytes t = littleEndian(length, 8);
    std::copy(t.begin(), t.end(), p.end() - 8);
    return p;
  };
  Bytes badMagic = good;
  badMagic[3] = 1;
  Bytes cutHeader(good.begin(), good.begin() + 10);  // the trailer then says 10 bytes from the end
  Bytes t10 = littleEndian(10, 8);
  cutHeader.insert(cutHeader.end(), t10.begin(), t10.end());

  const std::string notSupported = "ERROR: not support patch file " + resolvedPatch() + "\n\n";
  struct Case {
    const char* name;
    Bytes payload;
    std::string out;
  } cases[] = {
      {"trailer 0", withTrailer(0), notSupported},
      {"trailer larger than the file", withTrailer(uint64_t{1} << 40), notSupported},
      {"trailer with the top bit set", withTrailer(~uint64_t{0}), notSupported},
      {"bad magic", badMagic, notSupported},
      {"header cut short", cutHeader, notSupported},
      {"version 1.0.1", withVersion(1, 0, 1), "ERROR: not support patch file version 1.0.1\n\n"},
      {"version 2.0.0", withVersion(2, 0, 0), "ERROR: not support patch file version 2.0.0\n\n"},
      // 1.1.0 is format 1.1, whose records a 1.0 body lacks.
      {"version 1.1.0", withVersion(1, 1, 0), "ERROR: patch file " + resolvedPatch() + " is damaged\n\n"},
      {"version 1.1.1", withVersion(1, 1, 1), "ERROR: not support patch file version 1.1.1\n\n"},
      {"version 1.0.255", withVersion(1, 0, 255), "ERROR: not support patch file version 1.0.255\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makePatch(patch_, c.payload);
    ProcessResult result = run({target_});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, kFailed);
    EXPECT_EQ(readFile(target_), original_);
  }
}

TEST_P(RunnerWays, AcceptedVersionsAndHeaderFieldsNeverRead) {
  Bytes odd = PayloadBuilder().writeAbsolute(0, {0xAB}).end().build();
  odd[7] = 0x5A;                                       // reserved
  std::fill(odd.begin() + 8, odd.begin() + 16, 0xEE);  // trailerOffset
  Bytes payloads[] = {PayloadBuilder().writeAbsolute(0, {0xAB}).end().build(1, 0, 0),
                      PayloadBuilder().writeAbsolute(0, {0xAB}).end().build(0, 255, 255), odd};
  for (const auto& payload : payloads) {
    writeFile(target_, original_);
    makePatch(patch_, payload);
    ProcessResult result = run({target_});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile(target_)[0], 0xAB);
  }
}

// The target is opened for update before the payload is read: a target that
// can't be opened is reported even when the payload would be refused.
TEST_P(RunnerWays, TargetIsOpenedBeforeThePayloadIsRead) {
  makePatch(patch_, Bytes(40, 0));
  ProcessResult result = run({dir_.file("missing")});
  EXPECT_EQ(result.out, "ERROR: open file " + dir_.file("missing") + " failed\n\n");
}

// The payload path is the executable's own, symlinks resolved (`selfpatch
// apply`: the patch's full path, symlinks resolved).
TEST_P(RunnerWays, OwnPathThroughASymlinkAndARelativeName) {
  Bytes bad = PayloadBuilder().end().build(2, 0, 0);
  bad[0] = 0;
  makePatch(patch_, bad);
  std::string link = dir_.file("link");
  ASSERT_EQ(symlink(patch_.c_str(), link.c_str()), 0);
  const std::string expected = "ERROR: not support patch file " + resolvedPatch() + "\n\n";
  EXPECT_EQ(run({target_}, {}, link).out, expected);
  ProcessOptions inDir;
  inDir.workingDirectory = dir_.path();
  EXPECT_EQ(run({target_}, inDir, "./patch").out, expected);
}

INSTANTIATE_TEST_SUITE_P(Ways, RunnerWays, ::testing::ValuesIn(patchRunners()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace selfpatch::testing
