// `selfpatch inspect`: what a patch file carries, in words and numbers.
#pragma once

#include <ostream>
#include <string>

namespace selfpatch::inspect {

struct InspectOptions {
  bool listCommands = false;  // one line per command with its decoded fields
  // The same facts as one JSON object instead (listCommands aside): keys
  // "patch", "fileSize", "signatureSize", "applierSize", "payloadOffset",
  // "payloadLength", "version", "trailerOffset", "format" ("1.0" or "1.1");
  // format 1.1: "old" and "new" ({"size", "xxh3_128"}), "streams"
  // ({"commands", "data"}: {"offset", "codec", "storedLength",
  // "decodedLength"}), "payloadDigest", "payloadDigestOk"; format 1.0:
  // "verifyRegions" ([{"offset", "length", "sha256"}]),
  // "verifyNeverCompared"; then "commands" (per kind: {"count", "bytes"};
  // format 1.1 with "shiftMap" and "codeAdd"), "movedBytes", "filledBytes",
  // "literalBytes", "addedBytes", "codeAddedBytes", "shiftRanges" (of the
  // last shift map), "relativeWrites", "frameBytes", "literalSizes" ([{"from", "to",
  // "count"}]). Nothing is printed when the payload can't be read whole.
  bool json = false;
};

// Describes the patch at path on out: where the payload lies, its header and
// version, the verification regions, counts and byte totals per command kind
// and a histogram of literal sizes. False, with the reason in error, when the
// file holds no readable payload (what could be read is shown first).
bool inspectPatch(const std::string& path, const InspectOptions& options, std::ostream& out,
                  std::string& error);

}  // namespace selfpatch::inspect
