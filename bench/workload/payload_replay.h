// Decodes payload bytes on their own, independently of how they were built,
// checks that they are well formed, counts what they hold, and optionally
// carries each command out on a FileModel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "payload/format.h"
#include "workload/file_model.h"

namespace selfpatch::bench {

struct VerifyEntry {
  size_t bodyOffset;  // payload offset of the VerifyRecord
  uint64_t offset;
  uint64_t length;
  std::array<uint8_t, kDigestSize> digest;
};

struct MoveEntry {
  uint64_t source;
  uint64_t destination;
  uint64_t length;
};

struct PayloadCensus {
  uint64_t payloadLength = 0;
  uint64_t commands = 0;         // CMD_END included
  uint64_t leadingVerifies = 0;  // the run of CMD_VERIFY directly after the header
  uint64_t verifies = 0;
  uint64_t moves = 0;
  uint64_t backwardMoves = 0;  // source below destination
  uint64_t fills = 0;
  uint64_t resizes = 0;
  uint64_t writes = 0;
  uint64_t absoluteWrites = 0;
  uint64_t shortWrites = 0;   // 48 literal bytes or fewer
  uint64_t narrowWrites = 0;  // one-byte offset and one-byte length field
  uint64_t longestWrite = 0;
  uint64_t literalBytes = 0;
  bool firstWriteAfterMovesAbsolute = false;  // the first CMD_WRITE after the last CMD_MOVE
  bool endsWithResize = false;                // the command before CMD_END is CMD_RESIZE
  std::vector<VerifyEntry> verifyRecords;     // the leading run
  std::vector<MoveEntry> moveRecords;         // in stream order
};

// Reads payload (header to trailer) and returns true when it is well formed:
// magic and supported version, a command stream of defined commands ended by
// CMD_END directly before the trailer, a trailer holding the payload's length
// and a trailerOffset pointing at it. On false, error says what is wrong.
// With a model, every command is carried out on it in order.
bool replayPayload(std::span<const uint8_t> payload, FileModel* model, PayloadCensus& census,
                   std::string& error);

}  // namespace selfpatch::bench
