// The compact encoding of a format 1.1 command stream (kCompactCommands, see
// payload/format.h): varint fields relative to the encoding's own cursor, the
// bytes of a write or add right after it (kDataInline) or from the data
// stream (an add's from the add stream, with kSplitAdds). Every command comes
// out absolute, in the same Command11 as the fixed-width encoding's; a shift
// map's body and a code add's prediction are read by the same code as there.
#include <algorithm>

#include "engine/command_decoder.h"
#include "payload/varint.h"

namespace selfpatch {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;

// a + b (both below 2^63) below 2^63: file positions and ends.
bool sum(uint64_t a, uint64_t b, uint64_t& out) {
  out = a + b;
  return out < kLimit;
}

}  // namespace

// A zigzag varint added to the cursor: a position below 2^63.
bool CommandDecoder::takeOffset(uint64_t& offset) {
  uint64_t zigzag;
  if (!takeVarint(zigzag)) return false;
  const uint64_t magnitude = zigzag >> 1;
  if ((zigzag & 1) == 0) return sum(compactCursor_, magnitude, offset);
  if (magnitude >= compactCursor_) return false;  // -(magnitude + 1) reaches below 0
  offset = compactCursor_ - magnitude - 1;
  return true;
}

Outcome CommandDecoder::nextCompact(Command11& c) {
  const uint8_t code = *cursor_++;
  c.data = nullptr;
  c.prediction = {};
  const char* bad = "a compact command's field is malformed, out of range or cut off";
  uint64_t end = 0;
  switch (code) {
    case CMD_END:
      c.code = CMD_END;
      return endOfCommands(c);
    case CMD_MOVE: {
      c.code = CMD_MOVE;
      c.kind = Command11::Kind::kMove;
      uint64_t destination, shift;
      if (!takeOffset(destination) || !takeVarint(shift) || !takeVarint(c.length)) return damaged(bad);
      c.destination = destination;
      const uint64_t magnitude = shift >> 1;
      if ((shift & 1) == 0) {
        if (!sum(destination, magnitude, c.source)) return damaged(bad);
      } else {
        if (magnitude >= destination) return damaged(bad);
        c.source = destination - magnitude - 1;
      }
      uint64_t sourceEnd;
      if (!sum(c.destination, c.length, end) || !sum(c.source, c.length, sourceEnd)) return damaged(bad);
      compactCursor_ = end;
      return Outcome::kDone;
    }
    case CMD_FILL:
      c.code = CMD_FILL;
      c.kind = Command11::Kind::kFill;
      if (!takeOffset(c.offset) || !takeVarint(c.count) || !ensure(1) || !sum(c.offset, c.count, end))
        return damaged(bad);
      c.value = *cursor_++;
      compactCursor_ = end;
      return Outcome::kDone;
    case CMD_RESIZE:
      c.code = CMD_RESIZE;
      c.kind = Command11::Kind::kResize;
      if (!takeVarint(c.size)) return damaged(bad);
      return Outcome::kDone;
    case CMD_SHIFT_MAP:  // the fixed form's body; the cursor stays
      c.code = CMD_SHIFT_MAP;
      return decodeShiftMap(c);
    default:
      break;
  }
  // A write, add or code add: its count, its offset, a code add's prediction.
  if (code == CMD_COMPACT_WRITE || code == CMD_COMPACT_ADD || code == CMD_COMPACT_CODE_ADD) {
    if (!takeVarint(c.count) || c.count >= kMaxLiteral) return damaged(bad);
    ++c.count;
  } else if (code >= CMD_COMPACT_SHORT_CODE_ADD) {
    c.count = (code & (kCompactShortMax - 1)) + 1u;
  } else {
    c.code = code;
    return Outcome::unknownCommand(code);
  }
  const bool write =
      code == CMD_COMPACT_WRITE || (code >= CMD_COMPACT_SHORT_WRITE && code < CMD_COMPACT_SHORT_ADD);
  const bool codeAdd =
      code == CMD_COMPACT_CODE_ADD || (code >= CMD_COMPACT_SHORT_CODE_ADD && code < CMD_COMPACT_SHORT_WRITE);
  // The absolute forms.
  c.code = write ? CMD_WRITE : codeAdd ? CMD_CODE_ADD : CMD_ADD;
  c.kind = write ? Command11::Kind::kWrite : Command11::Kind::kAdd;
  if (!takeOffset(c.offset) || !sum(c.offset, c.count, end)) return damaged(bad);
  if (codeAdd) {
    if (Outcome outcome = decodeCodePrediction(c, bad); !outcome.ok()) return outcome;
  }
  if (!dataInline_) {
    if (Outcome read = readData(c); !read.ok()) return read;
  } else if (!ensure(static_cast<size_t>(c.count))) {
    return damaged("a command's bytes run past the end of the command stream");
  } else {
    c.data = cursor_;
    cursor_ += c.count;
  }
  compactCursor_ = end;
  return Outcome::kDone;
}

}  // namespace selfpatch
