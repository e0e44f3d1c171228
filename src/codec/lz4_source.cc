#include "codec/lz4_source.h"

#include <algorithm>
#include <new>

#include "payload/byte_order.h"
#include "payload/format.h"

namespace selfpatch::codec {

bool decodeLz4Block(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize, size_t historySize) {
  const uint8_t* const inEnd = in + inSize;
  uint8_t* op = out;
  uint8_t* const outEnd = out + outSize;
  // A length's extra bytes: 255 each, ending with the first byte below 255.
  auto extend = [&](size_t& length) {
    for (;;) {
      if (in == inEnd) return false;
      uint8_t b = *in++;
      length += b;
      if (b != 255) return true;
      if (length > outSize) return false;  // more than the block holds
    }
  };
  while (in < inEnd) {
    const uint8_t token = *in++;
    size_t literals = token >> 4;
    if (literals == 15 && !extend(literals)) return false;
    if (literals > static_cast<size_t>(inEnd - in) || literals > static_cast<size_t>(outEnd - op))
      return false;
    // Short runs of literals and short matches are copied in whole pieces of
    // 16 bytes where both buffers have room for them: the bytes copied past
    // their end are overwritten by what follows (or are never part of the
    // block's output), and the lengths were checked above all the same.
    if (literals <= 16 && inEnd - in >= 16 && outEnd - op >= 16) {
      std::memcpy(op, in, 16);
    } else {
      std::memcpy(op, in, literals);
    }
    op += literals;
    in += literals;
    if (in == inEnd) break;  // the last sequence: literals only
    if (inEnd - in < 2) return false;
    const size_t distance = loadLittleEndian(in, 2);
    in += 2;
    size_t length = (token & 15) + 4;
    if ((token & 15) == 15 && !extend(length)) return false;
    if (distance == 0 || distance > static_cast<size_t>(op - out) + historySize ||
        length > static_cast<size_t>(outEnd - op)) {
      return false;
    }
    const uint8_t* match = op - distance;
    if (distance >= 16 && length <= 32 && outEnd - op >= 32) {
      // Each piece's source ends before its destination begins (16 bytes or
      // more back), so the pieces in order give the overlapping copy's bytes.
      std::memcpy(op, match, 16);
      std::memcpy(op + 16, match + 16, 16);
      op += length;
    } else if (distance >= length) {
      std::memcpy(op, match, length);
      op += length;
    } else {
      // The match overlaps what it writes: a repeating pattern.
      if (distance == 1) {
        std::memset(op, *match, length);
        op += length;
      } else {
        for (uint8_t* end = op + length; op < end;) *op++ = *match++;
      }
    }
  }
  return op == outEnd;
}

Outcome Lz4Source::attach(platform::FileStream& file, int64_t begin, uint64_t storedLength,
                          uint64_t decodedLength) {
  file_ = &file;
  nextInput_ = begin;
  inputLeft_ = storedLength;
  decodedLength_ = decodedLength;
  if (decodedLength == 0) {
    if (storedLength != 0) return Outcome::kPatchDamaged;
    return Outcome::kDone;
  }
  input_.reset(new (std::nothrow) uint8_t[std::min<uint64_t>(kLz4MaxStoredBlock, storedLength)]);
  window_.reset(new (std::nothrow) uint8_t[kLz4Window + std::min<uint64_t>(kLz4BlockSize, decodedLength)]);
  if (!input_ || !window_) return Outcome::kOutOfMemory;
  return Outcome::kDone;
}

bool Lz4Source::decodeBlock() {
  if (failed_ || produced_ == decodedLength_) return fail();
  const size_t blockSize = static_cast<size_t>(std::min<uint64_t>(kLz4BlockSize, decodedLength_ - produced_));
  // Keep the last kLz4Window bytes decoded in front of the new block.
  if (produced_ > 0) {
    const size_t total = history_ + static_cast<size_t>(limit_ - (window_.get() + history_));
    const size_t keep = std::min(total, kLz4Window);
    std::memmove(window_.get(), window_.get() + total - keep, keep);
    history_ = keep;
  }
  uint8_t* block = window_.get() + history_;

  uint8_t header[kLz4BlockHeaderSize];
  if (inputLeft_ < sizeof header || !file_->seek(nextInput_, platform::FileStream::Origin::kStart) ||
      file_->read(header, sizeof header) != sizeof header) {
    return fail();
  }
  const uint32_t field = loadU32(header);
  const bool stored = (field & kLz4StoredBlock) != 0;
  const size_t size = field & ~kLz4StoredBlock;
  inputLeft_ -= sizeof header;
  if (size > inputLeft_ || size > kLz4MaxStoredBlock || (stored && size != blockSize)) return fail();
  uint8_t* into = stored ? block : input_.get();
  if (file_->read(into, size) != size) return fail();
  nextInput_ += static_cast<int64_t>(sizeof header + size);
  inputLeft_ -= size;
  if (!stored && !decodeLz4Block(input_.get(), size, block, blockSize, history_)) return fail();
  produced_ += blockSize;
  // The last block ends the stored bytes too.
  if (produced_ == decodedLength_ && inputLeft_ != 0) return fail();
  cursor_ = block;
  limit_ = block + blockSize;
  return true;
}

bool Lz4Source::readSlow(uint8_t* out, size_t n) {
  while (n > 0) {
    if (cursor_ == limit_ && !decodeBlock()) return false;
    size_t take = std::min(n, static_cast<size_t>(limit_ - cursor_));
    std::memcpy(out, cursor_, take);
    cursor_ += take;
    out += take;
    n -= take;
  }
  return true;
}

}  // namespace selfpatch::codec
