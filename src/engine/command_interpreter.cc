// The command loop: decodes the command stream in one forward pass and
// carries out each command on the target as soon as its operands are read.
#include "app/messages.h"
#include "app/runner.h"
#include "payload/patcher.h"

namespace selfpatch {

namespace {
// Literal bytes of one CMD_WRITE; the longest run fills it exactly.
uint8_t literalBuffer[kMaxLiteral];
}  // namespace

bool Patcher::runCommands(uint64_t /*payloadLength*/) {
  // The reader already knows where the payload lies; start again at the
  // first command, whatever the already-patched check consumed.
  failure_ = Failure::kNone;
  bool ok = payload.seek(kHeaderSize);
  uint8_t command = CMD_END;
  ok = ok && payload.readByte(command);
  while (ok && command != CMD_END) {
    if (command == CMD_VERIFY) {
      ok = payload.skip(kVerifyBodySize);
    } else if (command == CMD_MOVE) {
      uint64_t source, destination, length;
      ok = payload.readUint(8, source) && payload.readUint(8, destination) && payload.readUint(8, length) &&
           moveRange(static_cast<int64_t>(source), static_cast<int64_t>(destination),
                     static_cast<int64_t>(length));
    } else if (command == CMD_FILL) {
      uint64_t offset, count, value;
      ok = payload.readUint(8, offset) && payload.readUint(8, count) && payload.readUint(1, value) &&
           fillRange(static_cast<int64_t>(offset), static_cast<int64_t>(count), static_cast<uint8_t>(value));
    } else if (command == CMD_RESIZE) {
      uint64_t size;
      ok = payload.readUint(8, size) && setSize(static_cast<int64_t>(size));
    } else if (isWriteCommand(command)) {
      uint64_t offset = 0, storedLength = 0;
      ok = payload.readUint(writeOffsetWidth(command), offset) &&
           payload.readUint(writeLengthWidth(command), storedLength);
      if (ok) {  // storedLength holds the field only once it was read
        uint32_t count = static_cast<uint32_t>(storedLength) + 1;
        ok =
            payload.read(literalBuffer, count) &&
            writeLiteral((command & kWriteRelative) == 0, static_cast<int64_t>(offset), count, literalBuffer);
      }
    } else {
      std::wstring code = narrowToWide(formatNarrow("%02hhX", command));
      reportError(messages::kUnknownCommand, code.c_str());
      closeStreams();
      return false;
    }
    ok = ok && payload.readByte(command);
  }
  if (!ok) {
    // A target operation records its failure; anything else ran out of payload.
    reportFailure(failure_ == Failure::kNone ? Failure::kTruncated : failure_);
    closeStreams();
    return false;
  }
  return closeAfterSuccess();
}

}  // namespace selfpatch
