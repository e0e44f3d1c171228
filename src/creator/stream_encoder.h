// How the creator stores one stream of a format 1.1 payload: compressed with
// LZMA2 (kCodecLzma2) when that makes it smaller, as it is (kCodecStored)
// otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace selfpatch::creator {

// What a stream holds; the compressor is tuned for each.
enum class StreamKind {
  kCommands,  // command bytes and their fields: no byte alignment to model
  kData,      // the bytes writes carry
};

struct EncodedStream {
  uint8_t codec = 0;            // kCodecStored or kCodecLzma2
  std::vector<uint8_t> stored;  // the bytes that go into the payload
  uint64_t decodedLength = 0;
};

// The smaller of the LZMA2 form and the bytes themselves (also the latter when
// the compressor fails, e.g. for want of memory). A stream of 4 MiB or more
// whose middle 1 MiB does not shrink by 1/32 under LZMA2 is kept as it is
// without compressing the rest.
EncodedStream encodeStream(std::span<const uint8_t> decoded, StreamKind kind);

// The LZMA2 form alone (property byte, chunks, end marker), with a
// dictionary of the smallest power of two that holds the stream, from 4 KiB
// up to kMaxLzma2Dictionary. False when the compressor fails.
bool compressLzma2(std::span<const uint8_t> decoded, StreamKind kind, std::vector<uint8_t>& out);

}  // namespace selfpatch::creator
