// The operations through which commands change the target in place. Each
// leaves the target's position where a following relative write expects it:
//   move, source < destination  destination + ((length - 1) mod kChunkSize) + 1
//   move, source > destination  destination + length
//   move that copies nothing    unchanged
//   fill                        offset + count
//   resize                      unchanged
//   literal write               just past the written bytes
// Every one stops at the first failed seek, read, write, flush or size change.
#include "engine/target_operations.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/code_prediction.h"
#include "payload/format.h"

namespace selfpatch {

namespace {

using Origin = platform::FileStream::Origin;

// The sums of one addLiteral.
uint8_t sumBuffer[kMaxLiteral];

std::unique_ptr<uint8_t[]> allocateChunk() {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kChunkSize]);
}

// a + b as a file position; false when it overflows or is negative.
bool position(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out) && out >= 0; }

// Reads n bytes at from into buffer. Bytes past the end of the file read as
// zero. False on an I/O error.
bool readChunk(platform::FileStream& stream, int64_t from, uint8_t* buffer, size_t n) {
  if (!stream.seek(from, Origin::kStart)) return false;
  size_t got = stream.read(buffer, n);
  if (got < n) {
    if (stream.hasError()) return false;
    std::memset(buffer + got, 0, n - got);
  }
  return true;
}

}  // namespace

bool seekExtending(platform::FileStream& stream, int64_t offset) {
  // Inside the file (as the stream sees it, unflushed writes included) a seek
  // is all it takes: a backward move's chunks then gather in the stream's
  // windows instead of each being written back on its own.
  if (offset <= stream.size()) return stream.descriptor() >= 0 && stream.seek(offset, Origin::kStart);
  if (!stream.flush() || stream.descriptor() < 0 || !stream.seek(0, Origin::kEnd)) return false;
  int64_t size = stream.tell();
  if (offset <= size) return stream.seek(offset, Origin::kStart);
  // Grow the file: one zero byte put at offset - 1 through the descriptor.
  return stream.seekDescriptor(offset - 1) && stream.putByte(0) && stream.flush();
}

Outcome writeRepeated(platform::FileStream& stream, int64_t count, uint8_t value) {
  if (count <= 0) return Outcome::kDone;
  // As many bytes as one write takes, at most a chunk: a small fill costs
  // what a write of its bytes costs.
  size_t size = static_cast<size_t>(std::min(count, kChunkSize));
  uint8_t small[256];
  std::unique_ptr<uint8_t[]> large;
  uint8_t* buffer = small;
  if (size > sizeof small) {
    large.reset(new (std::nothrow) uint8_t[size]);
    if (!large) return Outcome::kOutOfMemory;
    buffer = large.get();
  }
  std::memset(buffer, value, size);
  for (int64_t remaining = count; remaining > 0;) {
    size_t chunk = static_cast<size_t>(std::min(remaining, static_cast<int64_t>(size)));
    if (stream.write(buffer, chunk) != chunk) return Outcome::kTargetIo;
    remaining -= static_cast<int64_t>(chunk);
  }
  return Outcome::kDone;
}

Outcome moveRange(platform::FileStream& target, int64_t source, int64_t destination, int64_t length) {
  if (source == destination) return Outcome::kDone;
  auto buffer = allocateChunk();
  if (!buffer) return Outcome::kOutOfMemory;
  // One chunk: read whole at source + at, then written at destination + at,
  // growing the file first for a backward move.
  auto copyChunk = [&](int64_t at, int64_t chunk, bool backward) {
    int64_t from, to;
    return position(source, at, from) && position(destination, at, to) &&
           readChunk(target, from, buffer.get(), static_cast<size_t>(chunk)) &&
           (backward ? seekExtending(target, to) : target.seek(to, Origin::kStart)) &&
           target.write(buffer.get(), static_cast<size_t>(chunk)) == static_cast<size_t>(chunk);
  };
  if (source < destination) {
    // Backwards from the highest chunk: a write only lands on source bytes
    // that were already read.
    for (int64_t remaining = length; remaining > 0;) {
      int64_t chunk = std::min(remaining, kChunkSize);
      remaining -= chunk;
      if (!copyChunk(remaining, chunk, true)) return Outcome::kTargetIo;
    }
  } else {
    for (int64_t done = 0; done < length;) {
      int64_t chunk = std::min(length - done, kChunkSize);
      if (!copyChunk(done, chunk, false)) return Outcome::kTargetIo;
      done += chunk;
    }
  }
  return Outcome::kDone;
}

Outcome fillRange(platform::FileStream& target, int64_t offset, int64_t count, uint8_t value) {
  if (!target.seek(offset, Origin::kStart)) return Outcome::kTargetIo;
  return writeRepeated(target, count, value);
}

Outcome setSize(platform::FileStream& target, int64_t size) {
  return target.flush() && target.setSize(size) ? Outcome::kDone : Outcome::kTargetIo;
}

Outcome writeLiteral(platform::FileStream& target, bool absolute, int64_t offset, uint32_t count,
                     const uint8_t* data) {
  return target.seek(offset, absolute ? Origin::kStart : Origin::kCurrent) &&
                 target.write(data, count) == count
             ? Outcome::kDone
             : Outcome::kTargetIo;
}

Outcome addLiteral(platform::FileStream& target, bool absolute, int64_t offset, uint32_t count,
                   const uint8_t* data, const CodePrediction* code) {
  if (count > kMaxLiteral || !target.seek(offset, absolute ? Origin::kStart : Origin::kCurrent))
    return Outcome::kTargetIo;
  int64_t at = target.tell();
  if (!readChunk(target, at, sumBuffer, count)) return Outcome::kTargetIo;
  if (code) predictCode(sumBuffer, count, *code);
  for (uint32_t i = 0; i < count; ++i) sumBuffer[i] = static_cast<uint8_t>(sumBuffer[i] + data[i]);
  return target.seek(at, Origin::kStart) && target.write(sumBuffer, count) == count ? Outcome::kDone
                                                                                    : Outcome::kTargetIo;
}

}  // namespace selfpatch
