// Alignment by a suffix array of OLD: approximate matches with fine shifts.
//
// OLD's suffixes are sorted once (libdivsufsort, 4 bytes per byte of OLD).
// One pass over NEW then looks up, at each offset where the current
// alignment neither goes on nor takes up again within a few bytes, the
// longest stretch of OLD equal to NEW from there (a binary search of the
// suffix array). A lookup that finds clearly more than the current shift
// already matches starts a new alignment. The stretch between two alignments is shared out:
// the earlier one extends forwards and the later one backwards as long as
// more than half of the bytes they take agree with OLD at their shift, and
// where both want the same bytes the split that keeps the most agreeing bytes
// wins. Each alignment becomes a segment: NEW's bytes that come, apart from
// the differences inside it, from OLD at one shift. Compiled code, where
// every function moves by its own few bytes and its addresses change, is
// thus cut into many segments whose differences are mostly small (the
// approach of bsdiff).
//
// Time: sorting is O(m log m) for OLD's m bytes; the pass does at most one
// lookup per offset of NEW where no alignment holds and whose next 8 bytes
// may occur in OLD (a filter of OLD's 8-byte windows says), each
// O(log m + l) for a match of l bytes (l capped at 4 KiB). Memory: the
// suffix array, 4 * m bytes, and the window filter, about m / 2 bytes,
// beside the two files; suffixMatcherFits says whether OLD is small enough.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "creator/matcher.h"
#include "creator/progress.h"

namespace selfpatch::creator {

// The largest OLD the suffix matcher takes: its suffix array then needs
// 1 GiB (and the filter 128 MiB). Larger files go to the block-index
// matcher (findSegments), whose memory is bounded whatever OLD's size.
inline constexpr uint64_t kSuffixMatcherMaxOld = uint64_t{256} << 20;

inline bool suffixMatcherFits(uint64_t oldSize) { return oldSize <= kSuffixMatcherMaxOld; }

// The approximate matches of NEW in OLD, in increasing order of newStart and
// not overlapping, shift 0 included (bytes that stay where they are but
// differ a little). NEW's bytes outside them match nothing in OLD well.
// oldData.size() must satisfy suffixMatcherFits.
std::vector<Segment> findApproximateSegments(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                                             const Progress& progress = {});

}  // namespace selfpatch::creator
