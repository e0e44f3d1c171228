#include "app/runner.h"

#include "app/messages.h"
#include "payload/patcher.h"
#include "platform/platform.h"

namespace selfpatch {

namespace {
void showOutcome(bool done) {
  platform::showOutcome(
      codePageToWide(done ? messages::kOutcomeDone : messages::kOutcomeFailed, platform::kCodePage936));
}
}  // namespace

int runPatch(int argc, wchar_t** argv) {
  if (argc != 2) {
    showOutcome(false);
    return 1;
  }
  Patcher patcher;
  patcher.setTargetPath(argv[1]);
  patcher.setPayloadPath(selfPath());
  patcher.setPayloadFile(platform::executableFile());
  bool done = patcher.apply();
  showOutcome(done);
  return done ? 0 : 1;
}

}  // namespace selfpatch
