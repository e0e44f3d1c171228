// Makes the payload that turns OLD into NEW, in the order the applier runs it:
// header, verification records, moves, literal writes, resize, end, trailer.
#pragma once

#include <cstdint>
#include <span>

#include "creator/byte_sink.h"
#include "creator/progress.h"

namespace selfpatch::creator {

inline constexpr uint8_t kVersionMajor = 1;
inline constexpr uint8_t kVersionMinor = 0;
inline constexpr uint8_t kVersionPatch = 0;

// How a format 1.1 payload stores one of its streams.
struct StreamSummary {
  uint8_t codec = 0;
  uint64_t storedLength = 0;
  uint64_t decodedLength = 0;
};

struct PayloadSummary {
  uint64_t length = 0;  // header to trailer, both included
  uint64_t verifyRecords = 0;
  uint64_t moves = 0;
  uint64_t movedBytes = 0;
  uint64_t movesWritten = 0;  // moves given up to break cycles, written as literals instead
  uint64_t writes = 0;
  uint64_t literalBytes = 0;
  uint64_t adds = 0;  // format 1.1: commands that add their bytes to the target's
  uint64_t addedBytes = 0;
  bool resize = false;
  StreamSummary commandStream;  // format 1.1
  StreamSummary dataStream;     // format 1.1
  bool compactCommands = false;  // format 1.1: the compact command encoding
  bool dataInline = false;       // and the data inline in it (no data stream)
  StreamSummary addStream;       // format 1.1, with splitAdds
  bool splitAdds = false;        // the bytes of adds in a stream of their own
};

// Where the payload lies in its file. With alignment above 1, zero bytes
// make fileOffset + the payload's length a multiple of alignment: a Windows
// patch ends on 8 bytes, so that the certificate table a signing tool
// appends follows the trailer directly. Format 1.0 puts them after CMD_END
// (never read); format 1.1, whose sizes must add up, puts them in front of
// the payload (the applier finds the payload through its trailer alone).
struct PayloadPlacement {
  uint64_t fileOffset = 0;
  uint64_t alignment = 1;
};

// Writes the whole payload (format 1.0) to sink.
PayloadSummary writePayload(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                            ByteSink& sink, const Progress& progress = {}, PayloadPlacement placement = {});

// The commands that turn OLD into NEW in place, for either format: the moves
// in a safe order, the literal writes of what they leave to write (their
// bytes to literals, which may be commands itself), the resize, CMD_END.
// Adds what it wrote to summary.
void writeCommands(std::span<const uint8_t> oldData, std::span<const uint8_t> newData, ByteSink& commands,
                   ByteSink& literals, PayloadSummary& summary, const Progress& progress = {});

}  // namespace selfpatch::creator
