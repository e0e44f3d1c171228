// The two ways a patch is applied: running the patch itself, and
// `selfpatch apply PATCH TARGET`, which applies its payload without running
// its applier. Both must print, report and end alike, so that the tests of
// the patch executable run both ways (the second where the tool is built:
// SELFPATCH_TOOL_PATH).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace selfpatch::testing {

enum class PatchRunner { kExecutable, kApplyCommand };

inline void PrintTo(PatchRunner runner, std::ostream* out) {
  *out << (runner == PatchRunner::kExecutable ? "Executable" : "ApplyCommand");
}

// The command line that applies patch with the given arguments (one, the
// target, for a well-formed run).
inline std::vector<std::string> patchCommand(PatchRunner runner, const std::string& patch,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> argv;
#ifdef SELFPATCH_TOOL_PATH
  if (runner == PatchRunner::kApplyCommand) argv = {SELFPATCH_TOOL_PATH, "apply"};
#else
  (void)runner;
#endif
  argv.push_back(patch);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline std::vector<PatchRunner> patchRunners() {
#ifdef SELFPATCH_TOOL_PATH
  return {PatchRunner::kExecutable, PatchRunner::kApplyCommand};
#else
  return {PatchRunner::kExecutable};
#endif
}

}  // namespace selfpatch::testing
