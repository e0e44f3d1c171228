// `selfpatch inspect`: what a patch file carries, in words and numbers.
#pragma once

#include <ostream>
#include <string>

namespace selfpatch::inspect {

struct InspectOptions {
  bool listCommands = false;  // one line per command with its decoded fields
};

// Describes the patch at path on out: where the payload lies, its header and
// version, the verification regions, counts and byte totals per command kind
// and a histogram of literal sizes. False, with the reason in error, when the
// file holds no readable payload (what could be read is shown first).
bool inspectPatch(const std::string& path, const InspectOptions& options, std::ostream& out,
                  std::string& error);

}  // namespace selfpatch::inspect
