// Matching: which stretches of NEW the target can get from OLD by moving
// bytes it already holds.
//
// One forward pass over NEW. While a shift (new offset - old offset) is known
// to hold, the pass compares NEW with OLD at that shift and steps over small
// differences to the point where one of the recent shifts takes up again.
// Inside differences of at least a block, windows of NEW are looked up in the
// index of OLD's blocks as well; a hit is extended both ways into an exact
// match with a new shift. Every byte of NEW is looked at a bounded number of
// times, so the pass takes time linear in NEW's size. Matches that share
// one shift and lie close together are then joined into one segment, the
// differences between them left to literal writes (as bsdiff's approximate
// matches do).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "creator/progress.h"

namespace selfpatch::creator {

// NEW's bytes [newStart, newStart + length) come, apart from small
// differences, from OLD's bytes [oldStart, oldStart + length).
struct Segment {
  uint64_t newStart;
  uint64_t oldStart;
  uint64_t length;
  friend bool operator==(const Segment&, const Segment&) = default;
};

// The segments of NEW that come from OLD at a shift other than 0, in
// increasing order of newStart and not overlapping. Bytes outside them are
// best left where they are (or written).
std::vector<Segment> findSegments(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                                  const Progress& progress = {});

}  // namespace selfpatch::creator
