// A kCodecLzma2 stream decoded as it is read: the stored bytes come from the
// payload file through a small input buffer, the decoded ones through a small
// output buffer; the decoder's dictionary is the only large allocation, and
// its size is checked against kMaxLzma2Dictionary before it is made.
//
// The stream must decode to exactly decodedLength bytes and end there: the
// read that delivers the last byte also checks that the LZMA2 end marker
// follows and is the last stored byte, and fails otherwise.
//
// The same class decodes a kCodecLzma stream (LZMA without chunks, its size
// known, no end marker): the range coder's first byte, which the payload
// leaves out, is put back in front of the stored bytes, and the decoder must
// end on the last stored byte as it delivers the last decoded one.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "payload/format.h"
#include "payload/outcome.h"
#include "payload/stream_source.h"
#include "platform/file_stream.h"

namespace selfpatch::codec {

class Lzma2Source final : public StreamSource {
 public:
  static constexpr size_t kInputSize = size_t{64} << 10;
  static constexpr size_t kOutputSize = size_t{64} << 10;

  Lzma2Source() = default;
  ~Lzma2Source() override;
  Lzma2Source(const Lzma2Source&) = delete;
  Lzma2Source& operator=(const Lzma2Source&) = delete;

  // The stream stored at bytes [begin, begin + storedLength) of file, to
  // decode to decodedLength bytes. kPatchDamaged when the property byte is
  // no LZMA2 property or asks for a dictionary above kMaxLzma2Dictionary;
  // kOutOfMemory.
  // codec: kCodecLzma2 or kCodecLzma.
  Outcome attach(platform::FileStream& file, int64_t begin, uint64_t storedLength, uint64_t decodedLength,
                 uint8_t codec = kCodecLzma2);

  // Exactly n decoded bytes; false when the stream ends first or its bytes
  // can't be decoded (then every later read fails too).
  bool read(void* out, size_t n) override {
    if (static_cast<size_t>(limit_ - cursor_) >= n) {
      std::memcpy(out, cursor_, n);
      cursor_ += n;
      return true;
    }
    return readSlow(static_cast<uint8_t*>(out), n);
  }
  // Every decoded byte has been read (and the stream ended where it should).
  bool atEnd() const override { return cursor_ == limit_ && produced_ == decodedLength_ && !failed_; }

 private:
  bool readSlow(uint8_t* out, size_t n);
  bool decodeMore();
  bool refillInput();
  bool checkEnd();
  bool fail() {
    failed_ = true;
    cursor_ = limit_ = output_.get();
    return false;
  }

  // liblzma's allocations: the dictionary, its one large allocation, gets
  // its pages at once, as many as the stream decodes into it.
  static void* allocate(void* self, size_t count, size_t size);
  static void release(void* self, void* area);

  platform::FileStream* file_ = nullptr;
  lzma_allocator allocator_{&Lzma2Source::allocate, &Lzma2Source::release, this};
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool decoderMade_ = false;
  std::unique_ptr<uint8_t[]> input_;
  std::unique_ptr<uint8_t[]> output_;
  int64_t nextInput_ = 0;   // file offset of the next stored byte to read
  uint64_t inputLeft_ = 0;  // stored bytes not yet read from the file
  uint64_t decodedLength_ = 0;
  uint64_t produced_ = 0;  // decoded bytes put into output_ so far
  const uint8_t* cursor_ = nullptr;
  const uint8_t* limit_ = nullptr;
  bool ended_ = false;  // the decoder has seen the end marker
  bool zeroFirst_ = false;  // kCodecLzma: the left-out zero byte goes in first
  bool failed_ = false;
};

}  // namespace selfpatch::codec
