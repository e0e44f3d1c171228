/*
 * Builds a format 1.0 payload in one forward pass over the sink. Matched segments become moves,
 * the moves are put in order, and whatever they leave different from NEW is encoded as literal
 * writes. Only the header's trailer offset is filled in afterwards, so the sink must allow bytes
 * already written to be rewritten.
 */
#include "creator/payload_creator.h"

#include <algorithm>

#include "creator/matcher.h"
#include "creator/move_planner.h"
#include "creator/target_diff.h"
#include "creator/verify_regions.h"
#include "creator/write_encoder.h"
#include "payload/format.h"

namespace selfpatch::creator {

void writeCommands(std::span<const uint8_t> oldData, std::span<const uint8_t> newData, ByteSink& commands,
                   ByteSink& literals, PayloadSummary& summary, const Progress& progress) {
  std::vector<Move> candidates;
  for (const Segment& s : findSegments(oldData, newData, progress)) {
    candidates.push_back({s.oldStart, s.newStart, s.length});
  }
  MovePlan plan = planMoves(candidates);
  uint64_t size = oldData.size();  // the target's size as the commands leave it
  summary.movedBytes += putMoves(plan.order, commands, size);
  summary.moves = plan.order.size();
  summary.movesWritten = plan.dropped.size();

  WriteEncoder writes(commands, literals, newData.data());
  // Compares against the kept moves only, so the bytes of dropped moves turn up here as
  // differences.
  forEachDifference(
      oldData, newData, plan.order, [&](uint64_t begin, uint64_t end) { writes.add(begin, end); }, progress);
  writes.finish();
  summary.writes = writes.commands();
  summary.literalBytes = writes.literalBytes();
  size = std::max(size, writes.end());

  // Moves and writes can't shrink the target: with OLD at 100 bytes and NEW at 60, size stays 100
  // and a resize to 60 follows.
  if (size != newData.size()) {
    commands.putByte(CMD_RESIZE);
    commands.putUint(newData.size(), 8);
    summary.resize = true;
  }
  commands.putByte(CMD_END);
}

PayloadSummary writePayload(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                            ByteSink& sink, const Progress& progress, PayloadPlacement placement) {
  PayloadSummary summary;
  const uint64_t start = sink.size();
  sink.putUint(kPayloadMagic, 4);
  sink.putByte(kVersionMajor);
  sink.putByte(kVersionMinor);
  sink.putByte(kVersionPatch);
  sink.putByte(0);
  sink.putUint(0, 8);  // trailerOffset, known at the end

  for (const VerifyRecord& record : chooseVerifyRegions(oldData, newData)) {
    sink.putByte(CMD_VERIFY);
    sink.putUint(record.offset, 8);
    sink.putUint(record.length, 8);
    sink.write(record.digest, kDigestSize);
    ++summary.verifyRecords;
  }

  // One sink serves as both streams, so literals lie among the commands.
  writeCommands(oldData, newData, sink, sink, summary, progress);
  if (placement.alignment > 1) {
    uint64_t end = placement.fileOffset + (sink.size() - start) + kTrailerSize;
    // The outer modulo drops a full block of padding: with alignment 8, a remainder of 5 gives 3
    // zeros, a remainder of 0 none.
    for (uint64_t pad = (placement.alignment - end % placement.alignment) % placement.alignment; pad > 0;
         --pad) {
      sink.putByte(0);
    }
  }
  const uint64_t trailerOffset = sink.size() - start;
  summary.length = trailerOffset + kTrailerSize;
  sink.putUint(summary.length, 8);
  uint8_t field[8];
  for (unsigned i = 0; i < 8; ++i) field[i] = static_cast<uint8_t>(trailerOffset >> (8 * i));
  // The field sits behind 4 magic, 3 version and 1 zero byte, counted from start because the sink
  // may already hold data.
  sink.rewrite(start + 8, field, sizeof field);
  return summary;
}

}  // namespace selfpatch::creator
