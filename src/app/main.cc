// The applier's entry: a patch is this program with a payload appended.
#include "app/runner.h"
#include "platform/platform.h"
#include "platform/raw_file.h"

int main(int argc, char** argv) {
  selfpatch::platform::setDefaultLocale();
  selfpatch::platform::ignoreFileSizeLimitSignal();
  // The target's sync may run in a child process of this one.
  selfpatch::platform::RawFile::allowChildSync();
  int count = 0;
  wchar_t** args = selfpatch::platform::splitCommandLine(argc, argv, &count);
  if (args == nullptr) return 1;
  int status = selfpatch::runPatch(count, args);
  selfpatch::platform::releaseCommandLine(args);
  return status;
}
