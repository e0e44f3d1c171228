// Literal encoding: turns the runs of bytes that the target still lacks into
// CMD_WRITE commands.
//
// Runs arrive in increasing offset order. Each command is placed relative to
// the end of the previous one (the first one absolutely, since the position
// that the commands before it leave is not the encoder's to know), with the
// narrowest offset and length fields. A run is merged into the pending one
// when the bytes of the gap cost less than the fields of a new command. A
// command carries at most kMaxLiteral bytes; a longer run is continued by
// commands at relative offset 0.
#pragma once

#include <cstdint>

#include "creator/byte_sink.h"

namespace selfpatch::creator {

class WriteEncoder {
 public:
  // The literal bytes come from newData (NEW, as the target must become);
  // each follows its command's fields in sink (format 1.0).
  WriteEncoder(ByteSink& sink, const uint8_t* newData) : WriteEncoder(sink, sink, newData) {}
  // The commands go to commands, their literal bytes to literals (the data
  // stream of format 1.1).
  WriteEncoder(ByteSink& commands, ByteSink& literals, const uint8_t* newData)
      : sink_(commands), literals_(literals), new_(newData) {}

  // Bytes [begin, end) of NEW must be written. begin >= the end of the
  // previous run.
  void add(uint64_t begin, uint64_t end);
  // Writes out the pending run.
  void finish();

  uint64_t commands() const { return commands_; }
  uint64_t literalBytes() const { return literalBytes_; }
  // The end of the last byte written, 0 when nothing was.
  uint64_t end() const { return position_; }

  // Bytes of a CMD_WRITE's command byte and fields for this offset value and count.
  static unsigned headerSize(uint64_t offset, uint64_t count);

 private:
  void emit(uint64_t begin, uint64_t end);

  ByteSink& sink_;
  ByteSink& literals_;
  const uint8_t* new_;
  bool pending_ = false;
  uint64_t pendingBegin_ = 0;
  uint64_t pendingEnd_ = 0;
  bool started_ = false;   // a command was written: later ones are relative
  uint64_t position_ = 0;  // where the last command left the target
  uint64_t commands_ = 0;
  uint64_t literalBytes_ = 0;
};

}  // namespace selfpatch::creator
