// `selfpatch check PATCH TARGET`: what the target is to the patch, for each
// state and failure, with nothing written (the target's bytes and times and
// the directory stay as they were, a journal beside the target included);
// what it says agrees with what `selfpatch apply` then does. And `selfpatch
// apply` of a patch with a Windows applier in front, which is never run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "journal/update_model.h"
#include "platform/posix_text.h"
#include "platform/raw_file.h"
#include "support/payload_builder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

const std::string kDone = "完成\n";
const std::string kFailed = "失败\n";
const std::string kJournalSuffix = ".selfpatch-journal";

// check's exit statuses.
constexpr int kOld = 0, kFailure = 1, kNew = 3, kHalfPatched = 4, kOther = 5, kMaybeOld = 6;

ProcessResult tool(std::vector<std::string> args, const ProcessOptions& options = {}) {
  args.insert(args.begin(), SELFPATCH_TOOL_PATH);
  return runProcess(args, options);
}

std::string realPath(const std::string& path) { return std::filesystem::canonical(path).string(); }

// What a check must leave alone in a directory: its entries, each with its
// size, inode and modification and change times (a write, a truncation, a
// rename or a change of mode would show).
using Snapshot = std::map<std::string, std::vector<long long>>;
Snapshot snapshot(const std::string& dir) {
  Snapshot entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    entries[entry.path().filename().string()] = {
        static_cast<long long>(st.st_size), static_cast<long long>(st.st_ino),
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
        static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  }
  return entries;
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldData = patternBytes(20000, 1);
    newData = oldData;
    newData.insert(newData.begin() + 5000, 300, 0x41);
    newData[15000] ^= 0xFF;
    writeFile(dir.file("old"), oldData);
    writeFile(dir.file("new"), newData);
    ASSERT_EQ(tool({"create", dir.file("old"), dir.file("new"), "-o", patch11}).status, 0);
    ASSERT_EQ(tool({"create", dir.file("old"), dir.file("new"), "-o", patch10, "--format", "1.0"}).status, 0);
  }

  // Runs check (text and JSON) on target; nothing in the directory changes.
  ProcessResult check(const std::string& patch, const std::string& target, std::string* json = nullptr) {
    Snapshot before = snapshot(dir.path());
    const bool regular = std::filesystem::is_regular_file(target);
    Bytes targetBefore = regular ? readFile(target) : Bytes();
    ProcessResult text = tool({"check", patch, target});
    ProcessResult asJson = tool({"check", "--json", patch, target});
    EXPECT_EQ(asJson.status, text.status);
    if (json) *json = asJson.out;
    EXPECT_TRUE(snapshot(dir.path()) == before) << "check changed the directory";
    if (regular) {
      EXPECT_TRUE(readFile(target) == targetBefore);
    }
    return text;
  }

  TempDir dir;
  std::string patch11 = dir.file("patch11"), patch10 = dir.file("patch10");
  std::string target = dir.file("target");
  Bytes oldData, newData;
};

// Each state a target can be in, through the command line; then apply does
// what check said.
TEST_F(CheckTest, SaysWhatTheTargetIsAndApplyAgrees) {
  Bytes other = oldData;
  other[100] ^= 1;
  struct Case {
    const char* name;
    bool format10;
    Bytes target;
    int status;
    std::string out;    // {T}: the target
    std::string state;  // in the JSON object
    int applyStatus;    // -1: not applied
    std::string applyOut;
  } cases[] = {
      {"1.1, OLD", false, oldData, kOld, "{T} is the file this patch updates\n", "old", 0, ""},
      {"1.1, NEW", false, newData, kNew, "{T} was already patched\n", "new", 0,
       "ERROR: {T} was already patched\n\n"},
      {"1.1, another file of OLD's size", false, other, kOther, "{T} is not the file this patch updates\n",
       "other", 1, "ERROR: {T} is not the file this patch updates\n\n"},
      {"1.1, an empty file",
       false,
       {},
       kOther,
       "{T} is not the file this patch updates\n",
       "other",
       1,
       "ERROR: {T} is not the file this patch updates\n\n"},
      {"1.0, OLD", true, oldData, kMaybeOld,
       "{T} may be the file this patch updates: it is not already patched as far as the payload's verify "
       "regions tell, and a 1.0 payload can't tell more\n",
       "maybe-old", 0, ""},
      {"1.0, NEW", true, newData, kNew,
       "{T} was already patched (every verify region of the 1.0 payload matches)\n", "new", 0,
       "ERROR: {T} was already patched\n\n"},
      {"1.0, another file", true, patternBytes(20000, 9), kMaybeOld,
       "{T} may be the file this patch updates: it is not already patched as far as the payload's verify "
       "regions tell, and a 1.0 payload can't tell more\n",
       "maybe-old", -1, ""},
  };
  auto expand = [&](std::string text) {
    for (size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, target);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(target, c.target);
    const std::string& patch = c.format10 ? patch10 : patch11;
    std::string json;
    ProcessResult r = check(patch, target, &json);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, expand(c.out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(json, "{\"target\":\"" + target + "\",\"patch\":\"" + patch + "\",\"state\":\"" + c.state +
                        "\",\"sampled\":" + (c.format10 ? "true" : "false") + "}\n");
    if (c.applyStatus < 0) continue;
    ProcessResult applied = tool({"apply", patch, target});
    EXPECT_EQ(applied.status, c.applyStatus);
    EXPECT_EQ(applied.out, expand(c.applyOut));
    EXPECT_EQ(applied.err, c.applyStatus == 0 ? kDone : kFailed);
    EXPECT_TRUE(readFile(target) ==
                (c.status == kOld || c.status == kMaybeOld || c.status == kNew ? newData : c.target));
  }
}

// When check can't tell, it says why as a run would, on standard output,
// and exits with 1; `selfpatch apply` meets the same failure first.
TEST_F(CheckTest, FailuresSayWhyAsARunWould) {
  writeFile(target, oldData);
  mkdir(dir.file("sub").c_str(), 0755);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  Bytes damaged = readFile(patch11);
  damaged[damaged.size() - 30] ^= 1;  // a literal byte: the payload digest fails
  writeFile(dir.file("damaged"), damaged);
  Bytes newer = readFile(SELFPATCH_APPLY_PATH);
  Bytes payload = PayloadBuilder().end().build(1, 2, 0);
  newer.insert(newer.end(), payload.begin(), payload.end());
  writeFile(dir.file("newer"), newer);
  std::shared_ptr<void> held;  // a run holding the target
  struct Case {
    const char* name;
    std::string patch, target;
    std::string out;
    std::function<void()> prepare = nullptr;
  } cases[] = {
      {"missing target", patch11, dir.file("missing"),
       "ERROR: open file " + dir.file("missing") + " failed\n\n"},
      {"a directory", patch11, dir.file("sub"), "ERROR: open file " + dir.file("sub") + " failed\n\n"},
      {"a FIFO", patch11, dir.file("fifo"), "ERROR: " + dir.file("fifo") + " is not a regular file\n\n"},
      {"missing patch", dir.file("nothing"), target,
       "ERROR: open file " + dir.file("nothing") + " failed\n\n"},
      {"not a patch", dir.file("old"), target,
       "ERROR: not support patch file " + realPath(dir.file("old")) + "\n\n"},
      {"damaged payload", dir.file("damaged"), target,
       "ERROR: patch file " + realPath(dir.file("damaged")) + " is damaged\n\n"},
      {"newer version", dir.file("newer"), target, "ERROR: not support patch file version 1.2.0\n\n"},
      {"a target a run holds", patch11, target,
       "ERROR: " + target + " is being patched by another process\n\n",
       [&] {
         platform::RawFile::OpenError error;
         held = platform::RawFile::openTarget(platform::decodeLocale(target), error);
         ASSERT_TRUE(held);
       }},
      {"a journal beside it that is not this patch's", patch11, target,
       "ERROR: " + target + kJournalSuffix +
           " was left by another patch or for another file; run that patch again, or delete it if the file "
           "was "
           "restored\n\n",
       [&] { writeFile(target + kJournalSuffix, Bytes(100, 0x55)); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    ProcessResult r = check(c.patch, c.target);
    EXPECT_EQ(r.status, kFailure);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    ProcessResult applied = tool({"apply", c.patch, c.target});
    EXPECT_EQ(applied.status, 1);
    EXPECT_EQ(applied.out, c.out);
    EXPECT_EQ(applied.err, kFailed);
    held.reset();
    EXPECT_TRUE(readFile(target) == oldData);
  }
}

// A run stopped halfway (here by a write past a file-size limit) leaves a
// half patched target and its journal: check says so and leaves both alone;
// apply finishes it, and check then says NEW.
TEST(CheckHalfPatched, AStoppedRunIsHalfPatchedUntilApplyFinishesIt) {
  TempDir dir;
  Update update = Update::manyMoves(33, 3 << 20, 400);
  UpdateCommand grow{UpdateCommand::Kind::kWrite, true, 72 << 20, 0, 0, 0, Bytes(100, 7)};
  update.commands.push_back(grow);
  update.newFile = applyModel(update.oldFile, update.commands);
  std::string patch = dir.file("patch"), target = dir.file("target"), journal = target + kJournalSuffix;
  makePatch(patch, update.payload());
  writeFile(target, update.oldFile);
  ProcessOptions limited;
  limited.fileSizeLimit = 64 << 20;  // above the journal's size (at most 64 MiB)
  ProcessResult r = tool({"apply", patch, target}, limited);
  ASSERT_EQ(r.status, 1);
  ASSERT_EQ(r.out, "ERROR: write file " + target + " failed\n\n");
  ASSERT_TRUE(fileExists(journal));
  ASSERT_FALSE(readFile(target) == update.oldFile);

  Snapshot before = snapshot(dir.path());
  const Bytes halfDone = readFile(target), journalBytes = readFile(journal);
  r = tool({"check", patch, target});
  EXPECT_EQ(r.status, kHalfPatched);
  EXPECT_EQ(r.out,
            target +
                " is half patched: a run of this patch on it was stopped, and its journal is beside it; "
                "apply the patch again to finish\n");
  r = tool({"check", "--json", patch, target});
  EXPECT_EQ(r.status, kHalfPatched);
  EXPECT_NE(r.out.find("\"state\":\"half-patched\""), std::string::npos) << r.out;
  EXPECT_TRUE(snapshot(dir.path()) == before) << "check changed the target or its journal";
  EXPECT_TRUE(readFile(target) == halfDone);
  EXPECT_TRUE(readFile(journal) == journalBytes);

  r = tool({"apply", patch, target});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, kDone);
  EXPECT_TRUE(readFile(target) == update.newFile);
  EXPECT_FALSE(fileExists(journal));
  EXPECT_EQ(tool({"check", patch, target}).status, kNew);
}

// The head of a PE32 program with 16 data directories, none used: enough
// for the payload's end to be looked for as in a Windows patch. It is not a
// program that runs anywhere.
Bytes fakeWindowsApplier() {
  Bytes stub(0x400, 0xCC);
  auto put = [&](size_t at, uint64_t value, unsigned width) {
    Bytes field = littleEndian(value, width);
    std::copy(field.begin(), field.end(), stub.begin() + static_cast<long>(at));
  };
  stub[0] = 'M';
  stub[1] = 'Z';
  put(0x3C, 0x80, 4);
  put(0x80, 0x00004550, 4);
  put(0x98, 0x10B, 2);
  std::fill(stub.begin() + 0x98 + 92, stub.begin() + 0x98 + 96 + 16 * 8, 0);
  put(0x98 + 92, 16, 4);
  return stub;
}

// A patch made with a Windows applier in front, unsigned and signed (a
// certificate table after the trailer), both formats: check and apply read
// its payload on Linux and never run the applier.
TEST(ApplyCommand, AppliesAPatchWithAWindowsApplierInFront) {
  TempDir dir;
  Bytes oldData = patternBytes(30000, 4), newData = oldData;
  newData.erase(newData.begin() + 1000, newData.begin() + 1500);
  newData[20000] ^= 0x5A;
  writeFile(dir.file("old"), oldData);
  writeFile(dir.file("new"), newData);
  writeFile(dir.file("stub.exe"), fakeWindowsApplier());
  const std::string patch = dir.file("patch.exe"), target = dir.file("target");
  for (const char* format : {"1.1", "1.0"}) {
    for (bool signedPatch : {false, true}) {
      SCOPED_TRACE(std::string(format) + (signedPatch ? " signed" : " unsigned"));
      ProcessResult made = tool({"create", dir.file("old"), dir.file("new"), "-o", patch, "--stub",
                                 dir.file("stub.exe"), "--format", format, "--force"});
      ASSERT_EQ(made.status, 0) << made.err;
      if (signedPatch) {
        Bytes bytes = readFile(patch);
        Bytes table(32, 0x30);
        Bytes entry = littleEndian(bytes.size() | (table.size() << 32), 8);
        std::copy(entry.begin(), entry.end(), bytes.begin() + 0x98 + 96 + 4 * 8);
        bytes.insert(bytes.end(), table.begin(), table.end());
        writeFile(patch, bytes);
      }
      const bool format10 = std::string(format) == "1.0";
      writeFile(target, oldData);
      EXPECT_EQ(tool({"check", patch, target}).status, format10 ? kMaybeOld : kOld);
      ProcessResult applied = tool({"apply", patch, target});
      EXPECT_EQ(applied.status, 0) << applied.out;
      EXPECT_EQ(applied.out, "");
      EXPECT_EQ(applied.err, kDone);
      EXPECT_TRUE(readFile(target) == newData);
      EXPECT_EQ(tool({"check", patch, target}).status, kNew);
      applied = tool({"apply", patch, target});
      EXPECT_EQ(applied.out, "ERROR: " + target + " was already patched\n\n");
      EXPECT_EQ(applied.status, 0);
    }
  }
}

TEST(ApplyCommand, UsageErrorsExitWithTwo) {
  TempDir dir;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"apply"},
                                             {"apply", dir.file("p")},
                                             {"apply", dir.file("p"), dir.file("t"), dir.file("u")},
                                             {"apply", dir.file("p"), dir.file("t"), "--json"},
                                             {"check", dir.file("p")},
                                             {"check", dir.file("p"), dir.file("t"), "--fast"}}) {
    ProcessResult r = tool(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace selfpatch::testing
