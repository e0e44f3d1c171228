// Sequential reader over the command stream of a payload: one large buffer
// filled from the payload file, and a hard end where the trailer begins, so
// that a stream running out before CMD_END is seen as truncated instead of
// reading the trailer or past the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "payload/byte_order.h"
#include "platform/file_stream.h"

namespace selfpatch {

class PayloadReader {
 public:
  static constexpr size_t kBufferSize = size_t{1} << 20;  // reads of this size bypass the stream's window

  // Reads bytes [begin, end) of file. False when the buffer can't be allocated.
  bool attach(platform::FileStream* file, int64_t begin, int64_t end);

  // Positions the reader at offset (counted from begin). False when outside.
  bool seek(uint64_t offset);

  // Each returns false when the bytes are not all there: the stream is truncated.
  bool read(void* out, size_t n) {
    if (static_cast<size_t>(limit_ - cursor_) >= n) {
      std::memcpy(out, cursor_, n);
      cursor_ += n;
      return true;
    }
    return readSlow(static_cast<uint8_t*>(out), n);
  }
  bool readByte(uint8_t& out) { return read(&out, 1); }
  // Reads a little-endian unsigned integer of width bytes (1 to 8).
  bool readUint(unsigned width, uint64_t& out) {
    uint8_t bytes[8];
    if (!read(bytes, width)) return false;
    out = loadLittleEndian(bytes, width);
    return true;
  }
  bool skip(uint64_t n);

  // Whether the payload file itself failed to read (as opposed to running out).
  bool hasError() const { return error_; }

 private:
  bool refill();
  bool readSlow(uint8_t* out, size_t n);

  platform::FileStream* file_ = nullptr;
  std::unique_ptr<uint8_t[]> buffer_;
  int64_t begin_ = 0;
  int64_t end_ = 0;
  size_t capacity_ = 0;
  int64_t nextOffset_ = 0;  // file offset of the byte after limit_
  const uint8_t* cursor_ = nullptr;
  const uint8_t* limit_ = nullptr;
  bool error_ = false;
};

}  // namespace selfpatch
