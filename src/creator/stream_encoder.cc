#include "creator/stream_encoder.h"

#include <lzma.h>

#include <algorithm>

#include "codec/lzma2_property.h"
#include "payload/format.h"

namespace selfpatch::creator {

bool compressLzma2(std::span<const uint8_t> decoded, StreamKind kind, std::vector<uint8_t>& out) {
  uint32_t dictionary = LZMA_DICT_SIZE_MIN;
  while (dictionary < decoded.size() && dictionary < kMaxLzma2Dictionary) dictionary <<= 1;

  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 9)) return false;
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

namespace {

// A large stream is first tried on a sample from its middle: bytes that do not
// compress (random or already compressed data) cost LZMA2 as much time as any
// other, for nothing.
constexpr size_t kSampleSize = size_t{1} << 20;

bool sampleCompresses(std::span<const uint8_t> decoded, StreamKind kind) {
  if (decoded.size() < 4 * kSampleSize) return true;
  std::vector<uint8_t> sample;
  return compressLzma2(decoded.subspan(decoded.size() / 2 - kSampleSize / 2, kSampleSize), kind, sample) &&
         sample.size() < kSampleSize - kSampleSize / 32;
}

}  // namespace

EncodedStream encodeStream(std::span<const uint8_t> decoded, StreamKind kind) {
  EncodedStream encoded;
  encoded.decodedLength = decoded.size();
  if (!decoded.empty() && sampleCompresses(decoded, kind) && compressLzma2(decoded, kind, encoded.stored) &&
      encoded.stored.size() < decoded.size()) {
    encoded.codec = kCodecLzma2;
    return encoded;
  }
  encoded.codec = kCodecStored;
  encoded.stored.assign(decoded.begin(), decoded.end());
  return encoded;
}

}  // namespace selfpatch::creator
