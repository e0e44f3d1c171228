// Stream routines beneath the target operations of Patcher.
#pragma once

#include <cstdint>

#include "platform/file_stream.h"

namespace selfpatch {

// The work buffer and step of moves and fills.
inline constexpr int64_t kChunkSize = int64_t{1} << 20;

enum class IoStatus { kOk, kFailed, kOutOfMemory };

// Positions stream at offset, first growing the file with zero bytes when
// offset lies past its end. False when a flush, seek or write fails.
bool seekExtending(platform::FileStream& stream, int64_t offset);

// Writes count copies of value at the stream's position (nothing for a
// count of 0 or less).
IoStatus writeRepeated(platform::FileStream& stream, int64_t count, uint8_t value);

}  // namespace selfpatch
