// The full-size benchmark workload: a target image of mixed content and a
// payload in the real format that patches it the way a large game or document
// update does. Deterministic: the same parameters give the same bytes.
//
// The payload holds, in this order: five CMD_VERIFY records (256-byte regions
// inside literal runs, with the digests those regions have once patched);
// four overlapping backward CMD_MOVEs that open room at four places, applied
// from the highest range down, the first growing the file through a chunk
// that starts inside it; the literal writes, the first absolute and the rest
// relative, in file order, filling the opened room and changing short runs
// all over the file, the last ones reaching past the end (the gap reads as
// zero); a CMD_RESIZE that cuts into the last literal run; CMD_END.
#pragma once

#include <cstdint>
#include <vector>

#include "workload/digest.h"
#include "workload/payload_replay.h"

namespace selfpatch::bench {

struct WorkloadParams {
  uint64_t seed = 0x5E1F9A7C4D3B2A10ull;
  // 1.0 is the full size (a target of about 395 MB, about 1.25 million
  // literal writes, a payload of about 110 MB); smaller values shrink sizes
  // and counts alike, for quick checks.
  double scale = 1.0;
};

struct Workload {
  std::vector<uint8_t> target;   // the file before patching
  std::vector<uint8_t> payload;  // header to trailer; verify digests are zero until sealed
  size_t movesEnd = 0;           // payload offset just past the last CMD_MOVE
};

Workload planWorkload(const WorkloadParams& params);

struct SealedWorkload {
  std::vector<uint8_t> patched;  // the expected result
  Digest expected;               // its SHA-256
  PayloadCensus census;
};

// Carries the payload out on an in-memory model of target (taken over), fills
// in the digests of the verify records from the result, and checks that each
// verified region differs from the unpatched target. Throws std::runtime_error
// when the payload is malformed or a region is unchanged.
// The payload cut after its moves and closed with CMD_END and a trailer: a
// patch that only moves, to time the moves apart from the literal writes.
std::vector<uint8_t> movesOnlyPayload(const std::vector<uint8_t>& payload, size_t movesEnd);

SealedWorkload sealWorkload(std::vector<uint8_t>& payload, std::vector<uint8_t> target);

}  // namespace selfpatch::bench
