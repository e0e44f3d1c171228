// How the creator stores one stream of a format 1.1 payload: compressed with
// LZMA2 (kCodecLzma2) when that makes it smaller, as it is (kCodecStored)
// otherwise; a large stream in LZ4 blocks (kCodecLz4) when that costs little
// in size, since it decodes many times faster than LZMA2.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "payload/format.h"

namespace selfpatch::creator {

// What a stream holds; the compressor is tuned for each.
enum class StreamKind {
  kCommands,         // command bytes and their fixed-width fields: no byte alignment to model
  kCompactCommands,  // the compact encoding's varints: the previous byte tells something
  kData,             // the bytes writes and adds carry
};

struct EncodedStream {
  uint8_t codec = 0;            // kCodecStored, kCodecLzma2 or kCodecLz4
  std::vector<uint8_t> stored;  // the bytes that go into the payload
  uint64_t decodedLength = 0;
  int positionBits = -1;  // a data stream's LZMA2 position bits, where they were chosen on a trial
};

// Streams of this many decoded bytes or more may be stored in LZ4 blocks:
// below it LZMA2 decodes in a few tens of milliseconds, and size alone counts.
inline constexpr size_t kLz4MinStream = size_t{1} << 20;

// The smaller of the LZMA2 form and the bytes themselves (also the latter when
// the compressor fails, e.g. for want of memory); a stream of up to 256 KiB
// also in the LZMA form (kCodecLzma), which saves LZMA2's framing, and one of
// up to 64 KiB in that form only. A stream of 4 MiB or more
// whose middle 1 MiB does not shrink by 1/32 under LZMA2 is kept as it is
// without compressing the rest. A stream of kLz4MinStream bytes or more whose
// LZ4 form is smaller than the stream and at most a third larger than that
// choice is stored in LZ4 blocks (LZMA2's decoding time weighed against
// bytes: see lz4Pays).
// maxDictionary: the largest LZMA2 or LZMA dictionary the stream may ask
// the applier for (a stream that shares kMaxDictionaryTotal with others);
// the LZMA form is not tried where its dictionary would be larger, neither
// form below 4 KiB (0: stored or LZ4 only).
// positionBits: a data stream's LZMA2 position bits as chosen for a stream
// of much the same bytes (EncodedStream::positionBits), which saves the trial.
EncodedStream encodeStream(std::span<const uint8_t> decoded, StreamKind kind,
                           uint32_t maxDictionary = kMaxLzma2Dictionary, int positionBits = -1);

// What encodeStream learns of a stream before it compresses it whole: whether
// its sample compresses, and a data stream's LZMA2 position bits (-1 where
// none are chosen: LZMA2 is not tried or the stream is small).
struct StreamTrial {
  bool compresses = true;
  int positionBits = -1;
  // The length of the data stream's form at kEstimatePreset without position
  // bits, made in choosing them (0 where not made): what estimateStream
  // would make again.
  uint64_t fastSize = 0;
};

// encodeStream's trials (the slower part of them, the position bits, takes
// two fast passes over the stream); arguments as encodeStream's.
StreamTrial trialStream(std::span<const uint8_t> decoded, StreamKind kind,
                        uint32_t maxDictionary = kMaxLzma2Dictionary, int positionBits = -1);

// encodeStream, its trials made (by trialStream with the same arguments):
// the same bytes. Lets a caller learn the position bits early, to hand them on
// to a stream encoded at the same time.
EncodedStream encodeStream(std::span<const uint8_t> decoded, StreamKind kind, const StreamTrial& trial,
                           uint32_t maxDictionary = kMaxLzma2Dictionary);

// The dictionary the applier allocates to decode stream (0 for the codecs
// that hold none).
uint64_t streamDictionary(const EncodedStream& stream);

// The LZMA2 form alone (property byte, chunks, end marker), with a
// dictionary of the smallest power of two that holds the stream, from 4 KiB
// up to kMaxLzma2Dictionary, and at most maxDictionary (a size an LZMA2
// property byte gives). False when the compressor fails.
// positionBits: as encodeStream's; the bits taken go there.
bool compressLzma2(std::span<const uint8_t> decoded, StreamKind kind, std::vector<uint8_t>& out,
                   uint32_t maxDictionary = kMaxLzma2Dictionary, int* positionBits = nullptr);

// The kCodecLzma form (property byte, the range coder's bytes but the first,
// no end marker) with the literal context of property ((pb * 5 + lp) * 9 +
// lc). False when the compressor fails or decoded is empty.
bool compressLzma(std::span<const uint8_t> decoded, uint8_t property, std::vector<uint8_t>& out);

// What encodeStream's LZMA2-or-stored choice costs, guessed several times
// faster: the LZMA2 form at a fast preset, which is larger but ranks two
// codings of the same file the same way (the stream as it is where that is
// smaller or the sample does not compress). Which codec encodeStream then
// prefers for speed is not guessed.
// trial: the stream's, where made (its fast form is not made again).
uint64_t estimateStream(std::span<const uint8_t> decoded, StreamKind kind, const StreamTrial& trial = {});

// The liblzma preset of estimateStream: fast mode, a hash-chain match finder
// that looks far (presets 0 and 1 rank some pairs the wrong way round).
inline constexpr uint32_t kEstimatePreset = 2;

// The kCodecLz4 form alone: blocks of kLz4BlockSize decoded bytes, each an
// LZ4 block, or stored as it is where LZ4 does not shrink it. False when the
// compressor's state can't be allocated.
bool compressLz4(std::span<const uint8_t> decoded, std::vector<uint8_t>& out);

}  // namespace selfpatch::creator
