// The one decoder of a format 1.1 command stream: yields one command at a
// time, with the bytes of a write or add read from the data stream (an add's
// from the add stream, where the payload has one). The
// applier's engine and `selfpatch inspect` both read commands through it.
//
// Commands come from a buffer refilled from the command stream's source, so
// that decoding a command is a few loads; a command's data bytes are used
// where the data stream decoded them, or land in one static buffer of
// kMaxLiteral bytes, valid until the next call either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/code_prediction.h"
#include "payload/format.h"
#include "payload/outcome.h"
#include "payload/stream_source.h"

namespace selfpatch {

struct Command11 {
  enum class Kind : uint8_t { kEnd, kMove, kFill, kResize, kWrite, kAdd, kShiftMap, kCodeAdd };
  Kind kind = Kind::kEnd;
  uint8_t code = CMD_END;         // the command byte
  uint64_t source = 0;            // move
  uint64_t destination = 0;       // move
  uint64_t length = 0;            // move
  uint64_t offset = 0;            // fill; write and add (as stored: relative ones count from the position)
  uint64_t count = 0;             // fill; write and add (1 to kMaxLiteral)
  uint8_t value = 0;              // fill
  uint64_t size = 0;              // resize
  const uint8_t* data = nullptr;  // write and add: count bytes from the data stream
  CodePrediction prediction;      // shift map (its map) and code add

  bool absolute() const { return (code & kWriteRelative) == 0; }
};

class CommandDecoder {
 public:
  // commandsLength: the command stream's decoded length. compact: the
  // stream holds the compact encoding (kCompactCommands), whose commands
  // come out absolute; dataInline: their bytes follow them in the command
  // stream (kDataInline), and data must be empty. adds: the add stream
  // (kSplitAdds), which the bytes of adds and code adds come from; without
  // it they come from data like those of writes.
  CommandDecoder(StreamSource& commands, uint64_t commandsLength, StreamSource& data, bool compact = false,
                 bool dataInline = false, StreamSource* adds = nullptr);

  // kDone: command holds the next command; its kind kEnd is CMD_END, with
  // every stream read to its end. kPatchDamaged: the streams don't hold
  // well-formed commands (see error()). kUnknownCommand: the byte is no
  // command of format 1.1 (also in command.code). kOutOfMemory: the buffer
  // could not be allocated.
  Outcome next(Command11& command);

  // What was wrong after kPatchDamaged.
  const char* error() const { return error_; }
  // Offset in the decoded command stream of the last command's byte.
  uint64_t commandOffset() const { return commandOffset_; }
  // Offset in the decoded command stream just past the last command.
  uint64_t commandEnd() const { return consumed_ + static_cast<uint64_t>(cursor_ - buffer_.get()); }

 private:
  static constexpr size_t kBufferSize = size_t{64} << 10;

  // Makes n bytes (n <= kBufferSize) available at cursor_; false when the
  // stream ends first or can't be read.
  bool ensure(size_t n) { return static_cast<size_t>(limit_ - cursor_) >= n || refill(n); }
  bool refill(size_t n);
  uint64_t take(unsigned width);
  Outcome damaged(const char* why);
  // A varint of the command stream (either encoding).
  bool takeVarint(uint64_t& value);
  // The compact encoding (compact_command_decoder.cc).
  Outcome nextCompact(Command11& command);
  bool takeOffset(uint64_t& offset);
  // CMD_SHIFT_MAP's body, the same in both encodings (command_decoder.cc).
  Outcome decodeShiftMap(Command11& c);
  // The varint(s) after a code add's offset and count, the same in both
  // encodings: sets c's kind and prediction. cut: the message for a varint
  // that is cut off or malformed.
  Outcome decodeCodePrediction(Command11& c, const char* cut);
  // At CMD_END: damaged when a stream holds bytes that no command used.
  Outcome endOfCommands(Command11& c);
  // The count bytes of a write (from data_) or an add (from adds_): where the
  // stream holds them (StreamSource::view), else read into dataBuffer.
  Outcome readData(Command11& c);

  StreamSource& commands_;
  StreamSource& data_;
  StreamSource& adds_;  // data_ unless the payload has an add stream
  uint64_t remaining_;     // command stream bytes not yet in the buffer
  uint64_t consumed_ = 0;  // command stream bytes before the buffer's first
  std::unique_ptr<uint8_t[]> buffer_;
  const uint8_t* cursor_ = nullptr;
  const uint8_t* limit_ = nullptr;
  uint64_t commandOffset_ = 0;
  const char* error_ = "";
  static uint8_t dataBuffer[kMaxLiteral];  // a write's or add's bytes from the data stream
  bool compact_ = false;
  bool dataInline_ = false;
  uint64_t compactCursor_ = 0;  // the compact encoding's cursor (see format.h)
  ShiftMap shifts_;
  uint64_t oldAddress_ = 0;  // the last code add's first byte's
};

}  // namespace selfpatch
