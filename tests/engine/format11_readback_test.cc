// The read-back of a 1.1 run's result. Where the target's sync can start in
// the background, the result is read back and hashed while it runs, before
// the executor finishes: what the executor still writes when it finishes (an
// executor that holds changes back, as the journaling one holds adds) must
// count all the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/target_executor.h"
#include "platform/raw_file.h"
#include "run/format11_run.h"
#include "run/run_files.h"
#include "support/payload11_builder.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

std::wstring wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

// Holds every write back until finish(), then makes it with its first byte
// raised by skew (0: as the commands said).
class HoldingExecutor final : public TargetExecutor {
 public:
  HoldingExecutor(platform::FileStream& target, uint8_t skew) : plain_(target), skew_(skew) {}
  Outcome move(int64_t source, int64_t destination, int64_t length) override {
    return plain_.move(source, destination, length);
  }
  Outcome fill(int64_t offset, int64_t count, uint8_t value) override {
    return plain_.fill(offset, count, value);
  }
  Outcome resize(int64_t size) override { return plain_.resize(size); }
  Outcome write(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) override {
    if (!absolute) return Outcome::kTargetIo;  // (not needed here)
    held_.push_back({offset, Bytes(data, data + count)});
    return Outcome::kDone;
  }
  Outcome add(bool absolute, int64_t offset, uint32_t count, const uint8_t* data,
              const CodePrediction* code) override {
    return plain_.add(absolute, offset, count, data, code);
  }
  Outcome finish() override {
    for (auto& [offset, bytes] : held_) {
      bytes[0] = static_cast<uint8_t>(bytes[0] + skew_);
      if (Outcome w = plain_.write(true, offset, static_cast<uint32_t>(bytes.size()), bytes.data()); !w.ok())
        return w;
    }
    return plain_.finish();
  }

 private:
  PlainExecutor plain_;
  uint8_t skew_;
  std::vector<std::pair<int64_t, Bytes>> held_;
};

TEST(Format11ReadBack, WritesMadeWhenTheExecutorFinishesCount) {
  // The sync that starts ahead (in a child process where it can).
  platform::RawFile::allowChildSync();
  TempDir dir;
  // (Large enough for the read-back to run while the sync does.)
  const Bytes oldFile = patternBytes(size_t{17} << 20, 5);
  Bytes newFile = oldFile;
  newFile[1000] = static_cast<uint8_t>(newFile[1000] ^ 0x5A);
  const size_t last = oldFile.size() - 1;
  newFile[last] = static_cast<uint8_t>(newFile[last] + 1);
  const Bytes payload = Payload11Builder()
                            .from(oldFile)
                            .to(newFile)
                            .writeAbsolute(1000, {newFile[1000]})
                            .writeAbsolute(last, {newFile[last]})
                            .end()
                            .build();
  writeFile(dir.file("patch"), payload);
  // A sync started ahead, or (as a journaled run ends) a write-back started
  // after the executor's writeOut, which this one leaves to finish().
  struct Case {
    bool writeBack;
    uint8_t skew;
    Outcome::Code expected;
  } cases[] = {{false, 0, Outcome::kDone},
               {false, 1, Outcome::kNotPatchedCorrectly},
               {true, 0, Outcome::kDone},
               {true, 1, Outcome::kNotPatchedCorrectly}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "write-back " << c.writeBack << ", skew " << static_cast<int>(c.skew));
    writeFile(dir.file("target"), oldFile);
    run::RunFiles files;
    ASSERT_TRUE(run::openTarget(wide(dir.file("target")), true, files.target).ok());
    files.patch = platform::FileStream::open(wide(dir.file("patch")), L"rb");
    ASSERT_TRUE(files.patch);
    run::PayloadPlace place;
    ASSERT_TRUE(run::findPayload(*files.patch, place));
    run::Format11Run run(files, place);
    ASSERT_EQ(run.checkPayload().code(), Outcome::kDone);
    ASSERT_EQ(run.checkTarget().code(), Outcome::kDone);
    HoldingExecutor executor(*files.target, c.skew);
    run.setReadBackWhileSyncing(!c.writeBack);
    run.setReadBackWhileWritingBack(c.writeBack);
    EXPECT_EQ(run.runCommands(executor).code(), c.expected);
    files.close();
    if (c.expected == Outcome::kDone) {
      EXPECT_EQ(readFile(dir.file("target")), newFile);
    }
  }
}

}  // namespace
}  // namespace selfpatch::testing
