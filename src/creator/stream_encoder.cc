#include "creator/stream_encoder.h"

#include <lz4hc.h>
#include <lzma.h>

#include <algorithm>
#include <memory>
#include <new>

#include "codec/lzma2_property.h"
#include "creator/background.h"
#include "payload/byte_order.h"
#include "payload/format.h"

namespace selfpatch::creator {

namespace {

// Data streams above this size choose their position bits on a sample; below
// it, a fraction of a second of difference, they take 0.
constexpr size_t kDataPositionTrial = size_t{256} << 10;

// The LZMA2 form at the given preset of liblzma (0 fastest, 9 smallest);
// pb: the position bits of a data stream (commands take 0).
bool compressLzma2(std::span<const uint8_t> decoded, StreamKind kind, uint32_t preset,
                   std::vector<uint8_t>& out, uint32_t pb = 0, uint32_t maxDictionary = kMaxLzma2Dictionary) {
  uint32_t dictionary = LZMA_DICT_SIZE_MIN;
  while (dictionary < decoded.size() && dictionary < kMaxLzma2Dictionary) dictionary <<= 1;
  dictionary = std::max(LZMA_DICT_SIZE_MIN, std::min(dictionary, maxDictionary));

  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset)) return false;
  options.dict_size = dictionary;
  // Commands have variable sizes: no position context pays. The previous
  // byte's top bits do, except in the fixed-width commands; the compact ones'
  // are varints (lc 2 takes 7% off the modules pair's compact commands).
  // Data is aligned or not as NEW is (see dataPositionBits).
  options.lc = kind == StreamKind::kCommands ? 0 : kind == StreamKind::kCompactCommands ? 2 : 3;
  options.lp = 0;
  options.pb = kind == StreamKind::kData ? pb : 0;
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

// A data stream's position bits: 2 (liblzma's default, for bytes that
// follow 4-byte structure) or 0 (none), whichever codes the stream smaller
// at the fast preset (a sample from the middle ranks them wrongly on the C++
// library). Adds and writes over class files code 0.5% smaller with 0, over
// the C++ library's code 0.5% larger. The two trials run at the same time.
// fastSize: where given, the length of the form without position bits (what
// estimateStream compresses), 0 where it could not be made.
uint32_t dataPositionBits(std::span<const uint8_t> decoded, uint64_t* fastSize = nullptr) {
  std::vector<uint8_t> none, four;
  auto withFour =
      inBackground([&] { return compressLzma2(decoded, StreamKind::kData, kEstimatePreset, four, 2); });
  const bool noneMade = compressLzma2(decoded, StreamKind::kData, kEstimatePreset, none, 0);
  if (fastSize) *fastSize = noneMade ? none.size() : 0;
  if (!withFour.get() || !noneMade) return 0;
  return four.size() < none.size() ? 2 : 0;
}

}  // namespace

bool compressLzma2(std::span<const uint8_t> decoded, StreamKind kind, std::vector<uint8_t>& out,
                   uint32_t maxDictionary, int* positionBits) {
  uint32_t pb = 0;
  if (kind == StreamKind::kData && decoded.size() > kDataPositionTrial) {
    pb =
        positionBits && *positionBits >= 0 ? static_cast<uint32_t>(*positionBits) : dataPositionBits(decoded);
    if (positionBits) *positionBits = static_cast<int>(pb);
  }
  return compressLzma2(decoded, kind, 9, out, pb, maxDictionary);
}

bool compressLzma(std::span<const uint8_t> decoded, uint8_t property, std::vector<uint8_t>& out) {
  if (decoded.empty() || property > kMaxLzmaProperty) return false;
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME)) return false;
  // The applier's dictionary: the stream rounded up to a power of two, within
  // 4 KiB and kMaxLzma2Dictionary.
  options.dict_size = static_cast<uint32_t>(codec::lzmaDictionarySize(decoded.size()));
  options.lc = property % 9;
  options.lp = property / 9 % 5;
  options.pb = property / 45;
  // No end marker: the decoder knows the size.
  options.ext_flags = 0;
  options.ext_size_low = options.ext_size_high = 0;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // One encoder for every call: liblzma keeps its tables between inits of
  // the same filter, where a fresh encoder would allocate (and fault in) half
  // a MiB of hash table each time, most of a small patch's making.
  struct Encoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~Encoder() { lzma_end(&stream); }
  };
  static thread_local Encoder encoder;
  lzma_stream& stream = encoder.stream;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
    lzma_end(&stream);
    stream = LZMA_STREAM_INIT;
    return false;
  }
  std::vector<uint8_t> coded(decoded.size() + decoded.size() / 2 + 4096);
  stream.next_in = decoded.data();
  stream.avail_in = decoded.size();
  lzma_ret result;
  do {
    if (coded.size() - stream.total_out < 4096) coded.resize(coded.size() * 2);
    stream.next_out = coded.data() + stream.total_out;
    stream.avail_out = coded.size() - stream.total_out;
    result = lzma_code(&stream, LZMA_FINISH);
  } while (result == LZMA_OK);
  const size_t n = stream.total_out;
  // The range coder's first byte is always zero: left out.
  if (result != LZMA_STREAM_END || n < 5 || coded[0] != 0) return false;
  out.assign(1, property);
  out.insert(out.end(), coded.begin() + 1, coded.begin() + static_cast<ptrdiff_t>(n));
  return true;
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

// A stream of kLzmaMaxStream bytes or less is also tried as kCodecLzma: its
// 1-byte framing against LZMA2's 8 bytes, worth it only where those bytes
// count. Up to kLzmaTrialStream bytes every literal context of
// kLzmaProperties is tried ((pb * 5 + lp) * 9 + lc), above it only the one
// LZMA2 takes for the stream's kind.
// Up to kLzmaOnlyStream bytes (one LZMA2 chunk holds 64 KiB) it is the only
// compressed form tried: LZMA2 would be the same bytes and its framing.
constexpr size_t kLzmaMaxStream = size_t{256} << 10;
constexpr size_t kLzmaOnlyStream = size_t{64} << 10;
constexpr size_t kLzmaTrialStream = size_t{16} << 10;
constexpr uint8_t kLzmaProperties[] = {3, 0, 2};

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

uint64_t streamDictionary(const EncodedStream& stream) {
  uint64_t size = 0;
  if (stream.codec == kCodecLzma) return codec::lzmaDictionarySize(stream.decodedLength);
  if (stream.codec == kCodecLzma2 && !stream.stored.empty())
    codec::lzma2DictionarySize(stream.stored[0], size);
  return size;
}

StreamTrial trialStream(std::span<const uint8_t> decoded, StreamKind kind, uint32_t maxDictionary,
                        int positionBits) {
  StreamTrial trial;
  trial.positionBits = positionBits;
  trial.compresses = !decoded.empty() && sampleCompresses(decoded, kind);
  // As compressLzma2 would choose them, where encodeStream tries LZMA2.
  if (trial.compresses && kind == StreamKind::kData && positionBits < 0 && decoded.size() > kLzmaOnlyStream &&
      decoded.size() > kDataPositionTrial && maxDictionary >= LZMA_DICT_SIZE_MIN)
    trial.positionBits = static_cast<int>(dataPositionBits(decoded, &trial.fastSize));
  return trial;
}

EncodedStream encodeStream(std::span<const uint8_t> decoded, StreamKind kind, uint32_t maxDictionary,
                           int positionBits) {
  return encodeStream(decoded, kind, trialStream(decoded, kind, maxDictionary, positionBits), maxDictionary);
}

EncodedStream encodeStream(std::span<const uint8_t> decoded, StreamKind kind, const StreamTrial& trial,
                           uint32_t maxDictionary) {
  EncodedStream encoded;
  encoded.positionBits = trial.positionBits;
  encoded.decodedLength = decoded.size();
  encoded.codec = kCodecStored;
  if (!trial.compresses) {
    encoded.stored.assign(decoded.begin(), decoded.end());
    return encoded;
  }
  // Up to kLzmaOnlyStream bytes LZMA2 is LZMA plus its framing: not tried;
  // nor where no dictionary may be had.
  if (decoded.size() > kLzmaOnlyStream && maxDictionary >= LZMA_DICT_SIZE_MIN &&
      compressLzma2(decoded, kind, encoded.stored, maxDictionary, &encoded.positionBits) &&
      encoded.stored.size() < decoded.size()) {
    encoded.codec = kCodecLzma2;
  } else {
    encoded.stored.assign(decoded.begin(), decoded.end());
  }
  // A small stream: LZMA without LZMA2's framing, with the literal
  // context that codes it smallest.
  if (decoded.size() <= kLzmaMaxStream && codec::lzmaDictionarySize(decoded.size()) <= maxDictionary) {
    std::vector<uint8_t> lzma;
    // First the literal context LZMA2 would take (see compressLzma2).
    const uint8_t first = kind == StreamKind::kCommands ? 0 : kind == StreamKind::kCompactCommands ? 2 : 3;
    for (size_t i = 0; i <= std::size(kLzmaProperties); ++i) {
      const uint8_t property = i == 0 ? first : kLzmaProperties[i - 1];
      if (i > 0 && (property == first || decoded.size() > kLzmaTrialStream)) continue;
      if (compressLzma(decoded, property, lzma) && lzma.size() < encoded.stored.size()) {
        encoded.codec = kCodecLzma;
        encoded.stored = lzma;
      }
    }
  }
  std::vector<uint8_t> lz4;
  if (decoded.size() >= kLz4MinStream && compressLz4(decoded, lz4) &&
      lz4Pays(decoded.size(), lz4.size(), encoded.stored.size())) {
    encoded.codec = kCodecLz4;
    encoded.stored = std::move(lz4);
  }
  return encoded;
}

uint64_t estimateStream(std::span<const uint8_t> decoded, StreamKind kind, const StreamTrial& trial) {
  if (decoded.empty()) return 0;
  if (!sampleCompresses(decoded, kind, kEstimatePreset)) return decoded.size();
  if (kind == StreamKind::kData && trial.fastSize > 0)
    return std::min<uint64_t>(trial.fastSize, decoded.size());
  std::vector<uint8_t> quick;
  if (!compressLzma2(decoded, kind, kEstimatePreset, quick)) return decoded.size();
  return std::min<uint64_t>(quick.size(), decoded.size());
}

}  // namespace selfpatch::creator
