#include "creator/stream_encoder.h"

#include <lz4hc.h>
#include <lzma.h>

#include <algorithm>
#include <memory>
#include <new>

#include "codec/lzma2_property.h"
#include "payload/byte_order.h"
#include "payload/format.h"

namespace selfpatch::creator {

namespace {

// The LZMA2 form at the given preset of liblzma (0 fastest, 9 smallest).
bool compressLzma2(std::span<const uint8_t> decoded, StreamKind kind, uint32_t preset,
                   std::vector<uint8_t>& out) {
  uint32_t dictionary = LZMA_DICT_SIZE_MIN;
  while (dictionary < decoded.size() && dictionary < kMaxLzma2Dictionary) dictionary <<= 1;

  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset)) return false;
  options.dict_size = dictionary;
  if (kind == StreamKind::kCommands) {
    // Commands have variable sizes: no position or previous-byte context pays.
    options.lc = 0;
    options.lp = 0;
    options.pb = 0;
  }
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
    lzma_end(&stream);
    return false;
  }

  out.assign(1, codec::lzma2Property(dictionary));
  out.resize(1 + decoded.size() / 2 + 4096);
  stream.next_in = decoded.data();
  stream.avail_in = decoded.size();
  lzma_ret result;
  do {
    if (out.size() - stream.total_out - 1 < 4096) out.resize(out.size() * 2);
    stream.next_out = out.data() + 1 + stream.total_out;
    stream.avail_out = out.size() - 1 - stream.total_out;
    result = lzma_code(&stream, LZMA_FINISH);
  } while (result == LZMA_OK);
  out.resize(1 + stream.total_out);
  lzma_end(&stream);
  return result == LZMA_STREAM_END;
}

}  // namespace

bool compressLzma2(std::span<const uint8_t> decoded, StreamKind kind, std::vector<uint8_t>& out) {
  return compressLzma2(decoded, kind, 9, out);
}

namespace {

// A large stream is first tried on a sample from its middle: bytes that do not
// compress (random or already compressed data) cost LZMA2 as much time as any
// other, for nothing.
constexpr size_t kSampleSize = size_t{1} << 20;

bool sampleCompresses(std::span<const uint8_t> decoded, StreamKind kind, uint32_t preset = 9) {
  if (decoded.size() < 4 * kSampleSize) return true;
  std::vector<uint8_t> sample;
  return compressLzma2(decoded.subspan(decoded.size() / 2 - kSampleSize / 2, kSampleSize), kind, preset,
                       sample) &&
         sample.size() < kSampleSize - kSampleSize / 32;
}

// Whether a stream of `decoded` bytes takes its LZ4 form of `lz4` bytes in
// place of the `chosen` bytes (its LZMA2 or stored form). LZMA2 decodes at
// about 30 MB/s, LZ4 at memory speed: a stream of kLz4MinStream bytes or more
// takes LZ4 where that is smaller than the stream and costs at most a third
// more than the choice. The extra bytes are then at most a quarter of the
// decoded length: at 60 Mbit/s they download in about the time LZMA2 would
// take to decode the stream. (Below kLz4MinStream bytes LZMA2 decodes in a few
// tens of milliseconds, and size alone counts.)
bool lz4Pays(size_t decoded, size_t lz4, size_t chosen) {
  return decoded >= kLz4MinStream && lz4 < decoded && lz4 <= chosen + chosen / 3;
}

}  // namespace

bool compressLz4(std::span<const uint8_t> decoded, std::vector<uint8_t>& out) {
  out.clear();
  // The stream state is large (256 KiB): on the heap.
  std::unique_ptr<LZ4_streamHC_t> state(new (std::nothrow) LZ4_streamHC_t);
  if (!state || !LZ4_initStreamHC(state.get(), sizeof *state)) return false;
  LZ4_resetStreamHC_fast(state.get(), LZ4HC_CLEVEL_DEFAULT);
  // Room for the worst case: a failed call would leave the state unusable.
  std::vector<uint8_t> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(kLz4BlockSize))));
  for (size_t at = 0; at < decoded.size();) {
    const size_t n = std::min(kLz4BlockSize, decoded.size() - at);
    // The blocks lie one after the other in decoded: each one's matches may
    // reach into the ones before it, as the applier's window allows.
    const int packed = LZ4_compress_HC_continue(
        state.get(), reinterpret_cast<const char*>(decoded.data() + at),
        reinterpret_cast<char*>(block.data()), static_cast<int>(n), static_cast<int>(block.size()));
    if (packed <= 0) return false;
    // A block that LZ4 does not shrink is stored as it is.
    const bool stored = static_cast<size_t>(packed) >= n;
    const uint32_t header =
        stored ? static_cast<uint32_t>(n) | kLz4StoredBlock : static_cast<uint32_t>(packed);
    for (unsigned i = 0; i < kLz4BlockHeaderSize; ++i) out.push_back(static_cast<uint8_t>(header >> (8 * i)));
    if (stored) {
      out.insert(out.end(), decoded.begin() + static_cast<ptrdiff_t>(at),
                 decoded.begin() + static_cast<ptrdiff_t>(at + n));
    } else {
      out.insert(out.end(), block.begin(), block.begin() + packed);
    }
    at += n;
  }
  return true;
}

EncodedStream encodeStream(std::span<const uint8_t> decoded, StreamKind kind) {
  EncodedStream encoded;
  encoded.decodedLength = decoded.size();
  encoded.codec = kCodecStored;
  if (decoded.empty() || !sampleCompresses(decoded, kind)) {
    encoded.stored.assign(decoded.begin(), decoded.end());
    return encoded;
  }
  if (compressLzma2(decoded, kind, encoded.stored) && encoded.stored.size() < decoded.size()) {
    encoded.codec = kCodecLzma2;
  } else {
    encoded.stored.assign(decoded.begin(), decoded.end());
  }
  std::vector<uint8_t> lz4;
  if (decoded.size() >= kLz4MinStream && compressLz4(decoded, lz4) &&
      lz4Pays(decoded.size(), lz4.size(), encoded.stored.size())) {
    encoded.codec = kCodecLz4;
    encoded.stored = std::move(lz4);
  }
  return encoded;
}

uint64_t estimateStream(std::span<const uint8_t> decoded, StreamKind kind) {
  if (decoded.empty()) return 0;
  if (!sampleCompresses(decoded, kind, kEstimatePreset)) return decoded.size();
  std::vector<uint8_t> quick;
  if (!compressLzma2(decoded, kind, kEstimatePreset, quick)) return decoded.size();
  return std::min<uint64_t>(quick.size(), decoded.size());
}

}  // namespace selfpatch::creator
