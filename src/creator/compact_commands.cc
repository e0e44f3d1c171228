/*
 * Re-encodes a fixed-width command stream by decoding one command at a time and appending its
 * compact form to out. Two positions run side by side: position resolves the relative offsets of
 * the input, cursor is the base for the offsets written. They follow different rules after a move,
 * so a change to either breaks the offsets of later commands. When the result is false, out may
 * hold the commands converted so far.
 */
#include "creator/compact_commands.h"

#include <algorithm>
#include <cstring>

#include "creator/span_source.h"
#include "engine/command_decoder.h"
#include "engine/target_operations.h"
#include "payload/format.h"
#include "payload/varint.h"

namespace selfpatch::creator {

namespace {

class CompactWriter {
 public:
  explicit CompactWriter(std::vector<uint8_t>& out) : out_(out) {}

  void byte(uint8_t b) { out_.push_back(b); }
  bool varint(uint64_t v) {
    if (v >= (uint64_t{1} << 63)) return false;
    uint8_t bytes[kMaxVarintSize];
    out_.insert(out_.end(), bytes, bytes + writeVarint(v, bytes));
    return true;
  }
  // to - from as a zigzag varint.
  bool delta(uint64_t from, uint64_t to) {
    // Going backward, one less than the distance is stored, so that zero has a single code. From
    // 100 to 103 the magnitude is 3 and the varint 6; from 100 to 97 they are 2 and 5. The limit
    // of 2^62 leaves room for the sign bit within varint's range.
    const uint64_t magnitude = to >= from ? to - from : from - to - 1;
    if (magnitude >= (uint64_t{1} << 62)) return false;
    return varint(magnitude << 1 | (to >= from ? 0 : 1));
  }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace

bool compactCommands(std::span<const uint8_t> fixed, std::span<const uint8_t> data, bool dataInline,
                     std::vector<uint8_t>& out) {
  out.clear();
  SpanSource commands(fixed), bytes(data);
  CommandDecoder decoder(commands, fixed.size(), bytes);
  CompactWriter w(out);
  // The target's position as the fixed form's relative offsets count it
  // (the applier's rules), and the compact encoding's own cursor.
  uint64_t position = 0, cursor = 0;
  // The loop ends only at the end command, or with false at a command that can't be decoded or a
  // field that is too large.
  for (;;) {
    Command11 c;
    if (!decoder.next(c).ok()) return false;
    switch (c.kind) {
      case Command11::Kind::kEnd:
        w.byte(CMD_END);
        return true;
      case Command11::Kind::kMove:
        w.byte(CMD_MOVE);
        // The source is stored relative to the destination, not to cursor. The chain writes the
        // fields in order and stops at the first that doesn't fit.
        if (!w.delta(cursor, c.destination) || !w.delta(c.destination, c.source) || !w.varint(c.length))
          return false;
        cursor = c.destination + c.length;
        // cursor advances for every move, but position only for one that changes something. The
        // test of length also keeps length - 1 from wrapping. For a source below the destination,
        // position is the end of the lowest chunk, as when chunks are copied from the top down:
        // were kChunkSize 4, a length of 10 would be split into [6, 10), [2, 6) and [0, 2), giving
        // 9 % 4 + 1 = 2.
        if (c.length > 0 && c.source != c.destination) {
          position = c.source > c.destination
                         ? c.destination + c.length
                         : c.destination + (c.length - 1) % static_cast<uint64_t>(kChunkSize) + 1;
        }
        break;
      case Command11::Kind::kFill:
        w.byte(CMD_FILL);
        if (!w.delta(cursor, c.offset) || !w.varint(c.count)) return false;
        w.byte(c.value);
        cursor = position = c.offset + c.count;
        break;
      case Command11::Kind::kShiftMap:
        // The same bytes as the fixed form: CMD_SHIFT_MAP and its body.
        out.insert(out.end(), fixed.begin() + static_cast<ptrdiff_t>(decoder.commandOffset()),
                   fixed.begin() + static_cast<ptrdiff_t>(decoder.commandEnd()));
        break;
      // Neither position nor cursor moves here.
      case Command11::Kind::kResize:
        w.byte(CMD_RESIZE);
        if (!w.varint(c.size)) return false;
        break;
      case Command11::Kind::kWrite:
      case Command11::Kind::kAdd:
      case Command11::Kind::kCodeAdd: {
        const bool code = c.kind == Command11::Kind::kCodeAdd;
        const uint8_t shortForm = code                              ? CMD_COMPACT_SHORT_CODE_ADD
                                  : c.kind == Command11::Kind::kAdd ? CMD_COMPACT_SHORT_ADD
                                                                    : CMD_COMPACT_SHORT_WRITE;
        const uint8_t longForm = code                              ? CMD_COMPACT_CODE_ADD
                                 : c.kind == Command11::Kind::kAdd ? CMD_COMPACT_ADD
                                                                   : CMD_COMPACT_WRITE;
        // A relative offset must be resolved against position before it is measured from cursor:
        // after a move of length 0 to 500, cursor is 500 while position is where it was.
        const uint64_t offset = c.absolute() ? c.offset : position + c.offset;
        // Both forms store count - 1, so a count of 1 is written as 0; the short form packs it
        // into the command byte itself.
        if (c.count <= kCompactShortMax) {
          w.byte(static_cast<uint8_t>(shortForm | (c.count - 1)));
        } else {
          w.byte(longForm);
          w.varint(c.count - 1);
        }
        if (!w.delta(cursor, offset)) return false;
        if (code) {
          // The fixed form's varint(s) after its offset and length fields, as they are.
          const uint64_t at =
              decoder.commandOffset() + 1 + writeOffsetWidth(c.code) + writeLengthWidth(c.code);
          // With an offset field of 4 bytes and a length field of 2, the copy starts 1 + 4 + 2 = 7
          // bytes into the command.
          out.insert(out.end(), fixed.begin() + static_cast<ptrdiff_t>(at),
                     fixed.begin() + static_cast<ptrdiff_t>(decoder.commandEnd()));
        }
        // Inline bytes come last, after the fields that say how many there are and where they go.
        if (dataInline) out.insert(out.end(), c.data, c.data + c.count);
        cursor = position = offset + c.count;
        break;
      }
    }
  }
}

}  // namespace selfpatch::creator
