// The operations through which commands change the target in place, on the
// target's stream. Each leaves the stream's position where a following
// relative write expects it (target_operations.cc lists where), and returns
// kDone, kTargetIo (a seek, read, write, flush or size change failed) or
// kOutOfMemory.
#pragma once

#include <cstdint>

#include "payload/outcome.h"
#include "platform/file_stream.h"

namespace selfpatch {

// The work buffer and step of moves and fills.
inline constexpr int64_t kChunkSize = int64_t{1} << 20;

// Copies length bytes from source to destination (the ranges may overlap).
Outcome moveRange(platform::FileStream& target, int64_t source, int64_t destination, int64_t length);
// Writes count copies of value at offset.
Outcome fillRange(platform::FileStream& target, int64_t offset, int64_t count, uint8_t value);
// Cuts or extends (with zero bytes) the target to size.
Outcome setSize(platform::FileStream& target, int64_t size);
// Writes count bytes at offset, counted from the start or (not absolute) from the position.
Outcome writeLiteral(platform::FileStream& target, bool absolute, int64_t offset, uint32_t count,
                     const uint8_t* data);
// Adds data (mod 256) to the count bytes at the destination, those past the
// end of the file counting as zero; the position is left as by writeLiteral.
// With code, the bytes are predicted first (code_prediction.h).
struct CodePrediction;
Outcome addLiteral(platform::FileStream& target, bool absolute, int64_t offset, uint32_t count,
                   const uint8_t* data, const CodePrediction* code = nullptr);

// Positions stream at offset, first growing the file with zero bytes when
// offset lies past its end (then what the stream holds is flushed first).
// False when a flush, seek or write fails.
bool seekExtending(platform::FileStream& stream, int64_t offset);

// Writes count copies of value at the stream's position (nothing for a
// count of 0 or less): kDone, kTargetIo or kOutOfMemory.
Outcome writeRepeated(platform::FileStream& stream, int64_t count, uint8_t value);

}  // namespace selfpatch
