#include "creator/self_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "creator/byte_compare.h"
#include "engine/target_executor.h"
#include "platform/platform.h"
#include "run/format11_run.h"
#include "run/patch_run.h"
#include "run/run_files.h"

namespace selfpatch::creator {

namespace {

std::wstring widePath(const std::string& path) {
  return platform::decodeCodePage(platform::kAnsiCodePage, path);
}

// Reads until n bytes arrived or the file ended; the count, or -1 on error.
ssize_t readFully(int fd, uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buffer + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Whether the files at resultPath and newPath hold the same bytes. error tells why not.
bool sameContents(const std::string& resultPath, const std::string& newPath, std::string& error) {
  int result = ::open(resultPath.c_str(), O_RDONLY | O_CLOEXEC);
  int expected = ::open(newPath.c_str(), O_RDONLY | O_CLOEXEC);
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<uint8_t[]> a(new uint8_t[kChunk]);
  std::unique_ptr<uint8_t[]> b(new uint8_t[kChunk]);
  bool same = result >= 0 && expected >= 0;
  if (!same) error = std::string("cannot read the result of the check: ") + std::strerror(errno);
  for (uint64_t offset = 0; same;) {
    ssize_t gotA = readFully(result, a.get(), kChunk);
    ssize_t gotB = readFully(expected, b.get(), kChunk);
    if (gotA < 0 || gotB < 0) {
      error = std::string("cannot read the result of the check: ") + std::strerror(errno);
      same = false;
      break;
    }
    size_t agree = commonPrefix(a.get(), b.get(), static_cast<size_t>(std::min(gotA, gotB)));
    if (gotA != gotB || agree < static_cast<size_t>(gotA)) {
      uint64_t at = offset + agree;
      error = "the patch does not reproduce NEW: " +
              (agree < static_cast<size_t>(std::min(gotA, gotB))
                   ? "the result differs at offset " + std::to_string(at)
                   : "the result is " + std::string(gotA < gotB ? "shorter" : "longer") +
                         " than NEW, from offset " + std::to_string(at));
      same = false;
    }
    if (gotA == 0) break;
    offset += static_cast<uint64_t>(gotA);
  }
  if (result >= 0) ::close(result);
  if (expected >= 0) ::close(expected);
  return same;
}

// Applies the patch at patchPath to the copy. A 1.1 payload runs its steps
// (format11_run.h) without a journal: a resumable run's journal and its
// syncs cost a small patch's making several times its other work, and guard
// against nothing on a scratch copy; nor is the copy synced at the end.
// Any other payload runs as a patch runs.
Outcome applyToCopy(const std::string& copyPath, const std::string& patchPath) {
  run::PatchFiles names;
  names.target = widePath(copyPath);
  names.patch = widePath(patchPath);
  run::RunFiles files;
  files.syncTarget = false;
  run::PayloadPlace payload;
  Outcome outcome = run::openTarget(names.target, true, files.target);
  if (outcome.ok()) {
    files.patch = platform::FileStream::open(names.patch, L"rb");
    if (!files.patch || !run::findPayload(*files.patch, payload)) outcome = Outcome::kNotSupported;
  }
  const uint8_t* h = payload.header;
  if (!outcome.ok() || packVersion(h[4], h[5], h[6]) != kVersion11) {
    files.close();
    return run::applyPatch(names);
  }
  run::Format11Run run(files, payload);
  if (outcome = run.checkPayload(); outcome.ok()) outcome = run.checkTarget();
  if (outcome.ok()) {
    // Nothing is put on stable storage: the copy is removed again.
    PlainExecutor executor(*files.target, PlainExecutor::Ending::kFlush);
    outcome = run.runCommands(executor);
  }
  files.close();
  return outcome;
}

}  // namespace

bool selfCheck(const std::string& oldPath, const std::string& newPath, const std::string& payloadPath,
               const std::string& copyPath, std::string& error) {
  std::error_code failure;
  if (!std::filesystem::copy_file(oldPath, copyPath, failure)) {
    error = "cannot copy OLD to " + copyPath + ": " + failure.message();
    std::filesystem::remove(copyPath, failure);
    return false;
  }
  bool ok = false;
  Outcome outcome = applyToCopy(copyPath, payloadPath);
  if (outcome.code() != Outcome::kDone && outcome.code() != Outcome::kAlreadyPatched) {
    error = "the patch failed to apply to a copy of OLD";
  } else {
    ok = sameContents(copyPath, newPath, error);
  }
  ::unlink(copyPath.c_str());
  return ok;
}

}  // namespace selfpatch::creator
