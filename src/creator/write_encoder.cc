#include "creator/write_encoder.h"

#include <algorithm>

#include "payload/format.h"

namespace selfpatch::creator {

unsigned WriteEncoder::offsetWidth(uint64_t offset) {
  if (offset <= 0xFF) return 1;
  if (offset <= 0xFFFF) return 2;
  if (offset <= 0xFFFFFFFF) return 4;
  return 8;
}

unsigned WriteEncoder::headerSize(uint64_t offset, uint64_t count) {
  return 1 + offsetWidth(offset) + (count > 256 ? 2 : 1);
}

void WriteEncoder::add(uint64_t begin, uint64_t end) {
  if (begin >= end) return;
  if (pending_) {
    const uint64_t gap = begin - pendingEnd_;
    const uint64_t merged = end - pendingBegin_;
    // Merging writes the gap's bytes and may widen the length field; a new
    // command costs its own fields.
    const uint64_t mergeCost = gap + (headerSize(0, merged) - headerSize(0, pendingEnd_ - pendingBegin_));
    if (merged <= kMaxLiteral && mergeCost < headerSize(gap, end - begin)) {
      pendingEnd_ = end;
      return;
    }
    emit(pendingBegin_, pendingEnd_);
  }
  pending_ = true;
  pendingBegin_ = begin;
  pendingEnd_ = end;
}

void WriteEncoder::finish() {
  if (pending_) emit(pendingBegin_, pendingEnd_);
  pending_ = false;
}

void WriteEncoder::emit(uint64_t begin, uint64_t end) {
  while (begin < end) {
    const uint64_t count = std::min<uint64_t>(end - begin, kMaxLiteral);
    const uint64_t offset = started_ ? begin - position_ : begin;
    const unsigned width = offsetWidth(offset);
    const bool longLength = count > 256;
    uint8_t command = CMD_WRITE | (started_ ? kWriteRelative : 0) |
                      static_cast<uint8_t>((width == 1   ? 0
                                            : width == 2 ? 1
                                            : width == 4 ? 2
                                                         : 3)
                                           << kWriteOffsetWidthShift) |
                      (longLength ? kWriteLongLength : 0);
    sink_.putByte(command);
    sink_.putUint(offset, width);
    sink_.putUint(count - 1, longLength ? 2 : 1);
    sink_.write(new_ + begin, count);
    started_ = true;
    position_ = begin + count;
    begin += count;
    ++commands_;
    literalBytes_ += count;
  }
}

}  // namespace selfpatch::creator
