// The command and data streams of a format 1.1 payload, aligned finely and
// difference-coded: NEW is aligned against OLD by the suffix matcher (by the
// block-index matcher when OLD is too large for a suffix array), the
// segments that change place (with at least 32 bytes that agree with OLD)
// become moves in a safe order (cycles broken as for format 1.0), and what
// the moves leave differing is carried as adds or literal writes, whichever
// the DataRunChooser finds cheaper per run (with streams that are stored,
// always literal writes: adds pay only once compressed).
// Then the resize, if NEW's size needs one, and CMD_END.
//
// Memory: the suffix array (4 bytes per byte of OLD, up to
// kSuffixMatcherMaxOld, so at most 1 GiB), or the block index (at most
// 64 MiB) above that; the segments and moves; the two streams' sinks, which
// grow with what changed (an add's bytes are kept; literal bytes are
// pointers into NEW), not with the files' size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "creator/byte_sink.h"
#include "creator/data_runs.h"
#include "creator/move_planner.h"
#include "creator/progress.h"
#include "creator/suffix_matcher.h"

namespace selfpatch::creator {

struct AlignedSummary {
  uint64_t segments = 0;      // alignments found, shift 0 included
  uint64_t moves = 0;
  uint64_t movedBytes = 0;
  uint64_t movesWritten = 0;  // moves given up to break cycles
  uint64_t writes = 0;
  uint64_t writtenBytes = 0;
  uint64_t adds = 0;
  uint64_t addedBytes = 0;
  uint64_t codeAdds = 0;  // of the adds, those over predicted code (CMD_CODE_ADD)
  bool resize = false;
  bool suffixMatcher = false;  // false: OLD too large, the block-index matcher aligned
};

// NEW aligned against OLD: the segments found and the moves that run.
struct AlignedMoves {
  std::vector<Segment> segments;  // in increasing order of newStart, shift 0 included
  MovePlan plan;
  bool suffixMatcher = false;
};

// The alignment alone (the costly part), to be coded by writeAlignedCommands
// once per way of coding the data. An OLD larger than maxSuffixOld bytes is
// aligned by the block-index matcher.
AlignedMoves alignFiles(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                        const Progress& progress = {}, uint64_t maxSuffixOld = kSuffixMatcherMaxOld);

// Appends the commands of the alignment (CMD_END last) to commands and the
// bytes their writes and adds carry to data.
AlignedSummary writeAlignedCommands(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                                    const AlignedMoves& aligned, ByteSink& commands, ByteSink& data,
                                    const Progress& progress = {}, StreamCost streams = StreamCost::kCompressed,
                                    uint64_t addJoinGap = kAddJoinGap);

// Both at once.
AlignedSummary writeAlignedCommands(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                                    ByteSink& commands, ByteSink& data, const Progress& progress = {},
                                    StreamCost streams = StreamCost::kCompressed,
                                    uint64_t maxSuffixOld = kSuffixMatcherMaxOld);

}  // namespace selfpatch::creator
