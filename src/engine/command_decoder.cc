#include "engine/command_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "payload/byte_order.h"

namespace selfpatch {

// The data bytes of one write or add; the longest fills it exactly.
uint8_t CommandDecoder::dataBuffer[kMaxLiteral];

CommandDecoder::CommandDecoder(StreamSource& commands, uint64_t commandsLength, StreamSource& data,
                               bool compact, bool dataInline)
    : commands_(commands),
      data_(data),
      remaining_(commandsLength),
      compact_(compact),
      dataInline_(dataInline) {}

bool CommandDecoder::refill(size_t n) {
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!buffer_) return false;
    cursor_ = limit_ = buffer_.get();
  }
  size_t left = static_cast<size_t>(limit_ - cursor_);
  if (left + remaining_ < n) return false;
  consumed_ += static_cast<uint64_t>(cursor_ - buffer_.get());
  std::memmove(buffer_.get(), cursor_, left);
  size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize - left, remaining_));
  cursor_ = buffer_.get();
  limit_ = cursor_ + left;
  if (!commands_.read(buffer_.get() + left, want)) return false;
  limit_ += want;
  remaining_ -= want;
  return true;
}

uint64_t CommandDecoder::take(unsigned width) {
  uint64_t value = loadLittleEndian(cursor_, width);
  cursor_ += width;
  return value;
}

Outcome CommandDecoder::damaged(const char* why) {
  error_ = why;
  return Outcome::kPatchDamaged;
}

Outcome CommandDecoder::next(Command11& c) {
  if (!ensure(1)) {
    if (!buffer_) return Outcome::kOutOfMemory;
    return damaged(remaining_ > 0 ? "the command stream can't be read"
                                  : "the command stream ends before CMD_END");
  }
  commandOffset_ = consumed_ + static_cast<uint64_t>(cursor_ - buffer_.get());
  if (compact_) return nextCompact(c);
  c.code = *cursor_++;
  c.data = nullptr;
  const char* cut = "a command runs past the end of the command stream";
  switch (c.code) {
    case CMD_END:
      c.kind = Command11::Kind::kEnd;
      if (cursor_ != limit_ || remaining_ > 0 || !commands_.atEnd())
        return damaged("bytes follow CMD_END in the command stream");
      if (!data_.atEnd()) return damaged("the data stream holds bytes that no command uses");
      return Outcome::kDone;
    case CMD_MOVE:
      if (!ensure(kMoveBodySize)) return damaged(cut);
      c.kind = Command11::Kind::kMove;
      c.source = take(8);
      c.destination = take(8);
      c.length = take(8);
      return Outcome::kDone;
    case CMD_FILL:
      if (!ensure(kFillBodySize)) return damaged(cut);
      c.kind = Command11::Kind::kFill;
      c.offset = take(8);
      c.count = take(8);
      c.value = static_cast<uint8_t>(take(1));
      return Outcome::kDone;
    case CMD_RESIZE:
      if (!ensure(kResizeBodySize)) return damaged(cut);
      c.kind = Command11::Kind::kResize;
      c.size = take(8);
      return Outcome::kDone;
    default:
      break;
  }
  if (!isWriteCommand(c.code) && !isAddCommand(c.code)) return Outcome::unknownCommand(c.code);
  unsigned offsetWidth = writeOffsetWidth(c.code);
  unsigned lengthWidth = writeLengthWidth(c.code);
  if (!ensure(offsetWidth + lengthWidth)) return damaged(cut);
  c.kind = isWriteCommand(c.code) ? Command11::Kind::kWrite : Command11::Kind::kAdd;
  c.offset = take(offsetWidth);
  c.count = take(lengthWidth) + 1;
  if (!data_.read(dataBuffer, static_cast<size_t>(c.count)))
    return damaged("the data stream ends early or can't be read");
  c.data = dataBuffer;
  return Outcome::kDone;
}

}  // namespace selfpatch
