// A kCodecLz4 stream decoded as it is read: a sequence of blocks, each of
// kLz4BlockSize decoded bytes (the last one shorter), each stored as it is or
// as an LZ4 block whose matches may reach back into the blocks before it
// (at most 65,535 bytes). The layout is in payload/format.h.
//
// LZ4 decodes at memory speed: the stream pays for its larger size in time
// only where LZMA2 would spend seconds on bytes that hardly shrink.
//
// The decoder is this file's own: a few dozen lines that check every length
// and match distance against the buffers, so that a damaged block fails
// instead of reading or writing out of bounds. Memory: the 64 KiB window, one
// decoded block and one stored block (about 0.6 MiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "payload/outcome.h"
#include "payload/stream_source.h"
#include "platform/file_stream.h"

namespace selfpatch::codec {

class Lz4Source final : public StreamSource {
 public:
  // The stream stored at bytes [begin, begin + storedLength) of file, to
  // decode to decodedLength bytes.
  Outcome attach(platform::FileStream& file, int64_t begin, uint64_t storedLength, uint64_t decodedLength);

  bool read(void* out, size_t n) override {
    if (static_cast<size_t>(limit_ - cursor_) >= n) {
      std::memcpy(out, cursor_, n);
      cursor_ += n;
      return true;
    }
    return readSlow(static_cast<uint8_t*>(out), n);
  }
  // The decoded block holds most writes' bytes whole: they are used where
  // they were decoded (a copy fewer).
  const uint8_t* view(size_t n) override {
    if (cursor_ == limit_ && produced_ < decodedLength_ && !failed_ && !decodeBlock()) return nullptr;
    if (static_cast<size_t>(limit_ - cursor_) < n) return nullptr;
    const uint8_t* at = cursor_;
    cursor_ += n;
    return at;
  }
  bool atEnd() const override { return cursor_ == limit_ && produced_ == decodedLength_ && !failed_; }

 private:
  bool readSlow(uint8_t* out, size_t n);
  bool decodeBlock();
  bool fail() {
    failed_ = true;
    cursor_ = limit_ = none_;
    return false;
  }

  platform::FileStream* file_ = nullptr;
  std::unique_ptr<uint8_t[]> input_;   // one stored block
  std::unique_ptr<uint8_t[]> window_;  // kLz4Window bytes of history, then one decoded block
  int64_t nextInput_ = 0;              // file offset of the next block's header
  uint64_t inputLeft_ = 0;             // stored bytes not yet read
  uint64_t decodedLength_ = 0;
  uint64_t produced_ = 0;  // decoded bytes so far
  size_t history_ = 0;     // bytes of history in front of the current block (up to kLz4Window)
  uint8_t none_[1] = {};   // where cursor_ and limit_ point before the first block and after a failure
  const uint8_t* cursor_ = none_;
  const uint8_t* limit_ = none_;
  bool failed_ = false;
};

// Decodes the LZ4 block in[0, inSize) to exactly outSize bytes at out, whose
// historySize bytes before it may be referred to by matches. False for a
// block that does not decode to exactly outSize bytes within those bounds.
bool decodeLz4Block(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize, size_t historySize);

}  // namespace selfpatch::codec
