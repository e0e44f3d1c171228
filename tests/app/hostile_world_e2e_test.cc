// The applier in an unfriendly world, run as a user runs it: targets that are
// not regular files, a target another run is patching, a file-size limit, a
// patch stored under a very long path, a payload cut inside a write's fields.
// One table: each case prepares its world, and states the run's standard
// output, outcome, exit status and the target's bytes afterwards. The table
// holds for the patch executable and for `selfpatch apply PATCH TARGET`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "platform/posix_text.h"
#include "platform/raw_file.h"
#include "support/patch_runners.h"
#include "support/payload_builder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

const std::string kDone = "完成\n";
const std::string kFailed = "失败\n";

// Replaces every "{T}" in text with the target argument and "{P}" with the
// patch's own path.
std::string expand(std::string text, const std::string& target, const std::string& patch) {
  for (auto [key, value] : {std::pair{std::string("{T}"), target}, std::pair{std::string("{P}"), patch}}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Standard error without the lines a sanitizer's runtime adds ("==pid==..."),
// e.g. that it can't read the name of an executable under a very long path.
std::string withoutRuntimeNotes(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 2, "==") != 0) out.append(text, at, end - at);
    at = end;
  }
  return out;
}

std::string realPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  std::free(resolved);
  return out;
}

// One run's world, set up by a case.
struct World {
  const TempDir& dir;
  std::string target;                 // the target argument (a regular file holding the original bytes)
  std::string patchDir;               // where the patch is written; the run starts there
  std::string patchPath;              // the patch's own path as the messages show it
  ProcessOptions options;             // of the run
  std::shared_ptr<void> held;         // kept until the run has ended
  std::function<void(World&)> place;  // moves the patch once it is written
};

struct Case {
  const char* name;
  PayloadBuilder commands;
  std::function<void(World&)> prepare;  // may change the world; nothing by default
  std::string out;                      // with {T} and {P}
  int status;
  std::optional<Bytes> after;  // the target's bytes afterwards, when it is a file
};

const Bytes kOriginal = patternBytes(1000, 7);

Bytes withBytes(Bytes bytes, size_t at, const Bytes& put) {
  if (bytes.size() < at + put.size()) bytes.resize(at + put.size());
  std::copy(put.begin(), put.end(), bytes.begin() + static_cast<long>(at));
  return bytes;
}

// Moves dir/patch to the bottom of a chain of directories whose path is
// longer than 4096 bytes, renaming short paths only (each level is wrapped
// into a new top-level directory); the patch runs there, and the chain is
// unwound again when the run has ended.
void buryPatch(World& w) {
  const std::string base = w.dir.path(), level(200, 'd');
  const int depth = 25;
  auto top = [base](int i) { return base + "/c" + std::to_string(i); };
  ASSERT_EQ(mkdir(top(0).c_str(), 0755), 0);
  ASSERT_EQ(rename((base + "/patch").c_str(), (top(0) + "/patch").c_str()), 0);
  std::string chain = "/c" + std::to_string(depth);
  for (int i = 1; i <= depth; ++i) {
    ASSERT_EQ(mkdir((base + "/w").c_str(), 0755), 0);
    ASSERT_EQ(rename(top(i - 1).c_str(), (base + "/w/" + level).c_str()), 0);
    ASSERT_EQ(rename((base + "/w").c_str(), top(i).c_str()), 0);
    chain += "/" + level;
  }
  w.patchDir = base + chain;
  w.patchPath = realPath(base) + chain + "/patch";
  ASSERT_GT(w.patchPath.size(), 5000u);
  w.held = std::shared_ptr<void>(nullptr, [=](void*) {
    for (int i = depth; i >= 1; --i) {
      rename((top(i) + "/" + level).c_str(), (base + "/w").c_str());
      rmdir(top(i).c_str());
      rename((base + "/w").c_str(), top(i - 1).c_str());
    }
  });
}

class HostileWorldTest : public ::testing::TestWithParam<PatchRunner> {};

TEST_P(HostileWorldTest, RunsEndWithTheRightMessageOutcomeAndBytes) {
  const Bytes ab = {0xAB, 0xCD};
  Case cases[] = {
      {"a plain run", PayloadBuilder().writeAbsolute(10, ab).end(), nullptr, "", 0,
       withBytes(kOriginal, 10, ab)},

      // Only a regular file is patched; a FIFO does not block the run.
      {"the null device", PayloadBuilder().writeAbsolute(10, ab).end(),
       [](World& w) { w.target = "/dev/null"; }, "ERROR: {T} is not a regular file\n\n", 1, kOriginal},
      {"a FIFO", PayloadBuilder().writeAbsolute(10, ab).end(),
       [](World& w) {
         w.target = w.dir.file("fifo");
         ASSERT_EQ(mkfifo(w.target.c_str(), 0600), 0);
       },
       "ERROR: {T} is not a regular file\n\n", 1, kOriginal},

      // A target that another run holds is refused at once and left alone.
      {"a target another run is patching", PayloadBuilder().writeAbsolute(10, ab).end(),
       [](World& w) {
         platform::RawFile::OpenError error;
         w.held = platform::RawFile::openTarget(platform::decodeLocale(w.target), error);
         ASSERT_TRUE(w.held);
       },
       "ERROR: {T} is being patched by another process\n\n", 1, kOriginal},

      // A patch stored under a path longer than 4096 bytes reads itself and
      // names its whole path.
      {"a patch under a long path", PayloadBuilder().writeAbsolute(10, ab).end(),
       [](World& w) { w.place = buryPatch; }, "", 0, withBytes(kOriginal, 10, ab)},
      {"a patch under a long path, cut", PayloadBuilder().writeAbsolute(10, ab).raw({0x11}),
       [](World& w) { w.place = buryPatch; }, "ERROR: patch file {P} is truncated\n\n", 1,
       withBytes(kOriginal, 10, ab)},

      // A write past the file-size limit fails with EFBIG instead of killing
      // the run by SIGXFSZ.
      {"write past the file-size limit", PayloadBuilder().writeAbsolute(10, ab).writeAbsolute(5000, ab).end(),
       [](World& w) {
         w.options.fileSizeLimit = 4096;
         w.options.fileSizeSignal = true;
       },
       // The window's span reaches the file up to the limit.
       "ERROR: write file {T} failed\n\n", 1, withBytes(withBytes(kOriginal, 10, ab), 1000, Bytes(3096, 0))},
      {"a fill past the file-size limit", PayloadBuilder().fill(900, 8000, 0x11).end(),
       [](World& w) {
         w.options.fileSizeLimit = 4096;
         w.options.fileSizeSignal = true;
       },
       "ERROR: write file {T} failed\n\n", 1, withBytes(kOriginal, 900, Bytes(4096 - 900, 0x11))},

      // The payload ends inside a write's length field: the length is never
      // used, the run stops as truncated.
      {"payload cut inside a write's length field", PayloadBuilder().writeAbsolute(10, ab).raw({0x11, 0x20}),
       nullptr, "ERROR: patch file {P} is truncated\n\n", 1, withBytes(kOriginal, 10, ab)},
      {"payload cut inside a write's offset field", PayloadBuilder().writeAbsolute(10, ab).raw({0x14, 0x20}),
       nullptr, "ERROR: patch file {P} is truncated\n\n", 1, withBytes(kOriginal, 10, ab)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    World world{dir, dir.file("target"), dir.path(), "", {}, nullptr, nullptr};
    writeFile(world.target, kOriginal);
    if (c.prepare) c.prepare(world);
    std::string patch = world.patchDir + "/patch";
    makePatch(patch, c.commands.build());
    if (world.place) world.place(world);
    if (world.patchPath.empty()) world.patchPath = realPath(patch);
    world.options.workingDirectory = world.patchDir;
    ProcessResult result = runProcess(patchCommand(GetParam(), "./patch", {world.target}), world.options);
    world.held.reset();
    EXPECT_EQ(result.out, expand(c.out, world.target, world.patchPath));
    EXPECT_EQ(withoutRuntimeNotes(result.err), c.status == 0 ? kDone : kFailed);
    EXPECT_EQ(result.status, c.status);
    if (c.after) {
      EXPECT_EQ(readFile(dir.file("target")), *c.after);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, HostileWorldTest, ::testing::ValuesIn(patchRunners()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace selfpatch::testing
