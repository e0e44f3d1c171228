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

#include "payload/patcher.h"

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
  if (!stream.flush() || stream.descriptor() < 0 || !stream.seek(0, Origin::kEnd)) return false;
  int64_t size = stream.tell();
  if (offset <= size) return stream.seek(offset, Origin::kStart);
  // Grow the file: one zero byte put at offset - 1 through the descriptor.
  return stream.seekDescriptor(offset - 1) && stream.putByte(0) && stream.flush();
}

IoStatus writeRepeated(platform::FileStream& stream, int64_t count, uint8_t value) {
  if (count <= 0) return IoStatus::kOk;
  // As many bytes as one write takes, at most a chunk: a small fill costs
  // what a write of its bytes costs.
  size_t size = static_cast<size_t>(std::min(count, kChunkSize));
  uint8_t small[256];
  std::unique_ptr<uint8_t[]> large;
  uint8_t* buffer = small;
  if (size > sizeof small) {
    large.reset(new (std::nothrow) uint8_t[size]);
    if (!large) return IoStatus::kOutOfMemory;
    buffer = large.get();
  }
  std::memset(buffer, value, size);
  for (int64_t remaining = count; remaining > 0;) {
    size_t chunk = static_cast<size_t>(std::min(remaining, static_cast<int64_t>(size)));
    if (stream.write(buffer, chunk) != chunk) return IoStatus::kFailed;
    remaining -= static_cast<int64_t>(chunk);
  }
  return IoStatus::kOk;
}

bool Patcher::fail(Failure failure) {
  failure_ = failure;
  return false;
}

bool Patcher::moveRange(int64_t source, int64_t destination, int64_t length) {
  if (source == destination) return true;
  auto buffer = allocateChunk();
  if (!buffer) return fail(Failure::kOutOfMemory);
  // One chunk: read whole at source + at, then written at destination + at,
  // growing the file first for a backward move.
  auto copyChunk = [&](int64_t at, int64_t chunk, bool backward) {
    int64_t from, to;
    return position(source, at, from) && position(destination, at, to) &&
           readChunk(*targetStream, from, buffer.get(), static_cast<size_t>(chunk)) &&
           (backward ? seekExtending(*targetStream, to) : targetStream->seek(to, Origin::kStart)) &&
           targetStream->write(buffer.get(), static_cast<size_t>(chunk)) == static_cast<size_t>(chunk);
  };
  if (source < destination) {
    // Backwards from the highest chunk: a write only lands on source bytes
    // that were already read.
    for (int64_t remaining = length; remaining > 0;) {
      int64_t chunk = std::min(remaining, kChunkSize);
      remaining -= chunk;
      if (!copyChunk(remaining, chunk, true)) return fail(Failure::kTargetIo);
    }
  } else {
    for (int64_t done = 0; done < length;) {
      int64_t chunk = std::min(length - done, kChunkSize);
      if (!copyChunk(done, chunk, false)) return fail(Failure::kTargetIo);
      done += chunk;
    }
  }
  return true;
}

bool Patcher::fillRange(int64_t offset, int64_t count, uint8_t value) {
  if (!targetStream->seek(offset, Origin::kStart)) return fail(Failure::kTargetIo);
  switch (writeRepeated(*targetStream, count, value)) {
    case IoStatus::kOk:
      return true;
    case IoStatus::kOutOfMemory:
      return fail(Failure::kOutOfMemory);
    case IoStatus::kFailed:
      break;
  }
  return fail(Failure::kTargetIo);
}

bool Patcher::setSize(int64_t size) {
  return (targetStream->flush() && targetStream->setSize(size)) || fail(Failure::kTargetIo);
}

bool Patcher::writeLiteral(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) {
  return (targetStream->seek(offset, absolute ? Origin::kStart : Origin::kCurrent) &&
          targetStream->write(data, count) == count) ||
         fail(Failure::kTargetIo);
}

bool Patcher::addLiteral(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) {
  if (count > kMaxLiteral || !targetStream->seek(offset, absolute ? Origin::kStart : Origin::kCurrent))
    return fail(Failure::kTargetIo);
  int64_t at = targetStream->tell();
  if (!readChunk(*targetStream, at, sumBuffer, count)) return fail(Failure::kTargetIo);
  for (uint32_t i = 0; i < count; ++i) sumBuffer[i] = static_cast<uint8_t>(sumBuffer[i] + data[i]);
  return (targetStream->seek(at, Origin::kStart) && targetStream->write(sumBuffer, count) == count) ||
         fail(Failure::kTargetIo);
}

}  // namespace selfpatch
