#include "creator/payload11_creator.h"

#include <algorithm>
#include <future>
#include <memory>
#include <vector>

#include "codec/lzma2_property.h"
#include "creator/add_stream.h"
#include "creator/aligned_commands.h"
#include "creator/background.h"
#include "creator/compact_commands.h"
#include "creator/stream_encoder.h"
#include "payload/digest128.h"
#include "payload/format.h"
#include "payload/identity_writer.h"

namespace selfpatch::creator {

namespace {

// The data stream as the stretches of NEW it copies, in order: nothing is
// copied until the payload is written out. Bytes from elsewhere (the
// differences an add carries) are kept in blocks of their own.
class StretchSink : public ByteSink {
 public:
  explicit StretchSink(std::span<const uint8_t> newData) : new_(newData) {}

  void write(const void* data, size_t n) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (n == 0) return;
    if (bytes < new_.data() || bytes + n > new_.data() + new_.size()) bytes = keep(bytes, n);
    if (!stretches_.empty() && stretches_.back().first + stretches_.back().second == bytes) {
      stretches_.back().second += n;
    } else {
      stretches_.emplace_back(bytes, n);
    }
    size_ += n;
  }
  void rewrite(uint64_t, const void*, size_t) override {}  // never called: literals are final
  uint64_t size() const override { return size_; }
  const std::vector<std::pair<const uint8_t*, size_t>>& stretches() const { return stretches_; }

 private:
  static constexpr size_t kBlockSize = size_t{1} << 20;

  // A copy of bytes that stays where it is.
  const uint8_t* keep(const uint8_t* bytes, size_t n) {
    if (blocks_.empty() || kBlockSize - used_ < n) {
      blocks_.emplace_back(new uint8_t[std::max(n, kBlockSize)]);
      used_ = 0;
    }
    uint8_t* copy = blocks_.back().get() + used_;
    std::copy(bytes, bytes + n, copy);
    used_ += n;
    return copy;
  }

  std::span<const uint8_t> new_;
  std::vector<std::pair<const uint8_t*, size_t>> stretches_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t used_ = 0;  // bytes of the last block taken
  uint64_t size_ = 0;
};

// Passes bytes on to sink and hashes them on the way.
class HashingSink : public ByteSink {
 public:
  explicit HashingSink(ByteSink& sink) : sink_(sink) {}
  void write(const void* data, size_t n) override {
    hash_.update(data, n);
    sink_.write(data, n);
  }
  void rewrite(uint64_t, const void*, size_t) override {}  // never called: written once, in order
  uint64_t size() const override { return sink_.size(); }
  Digest128 digest() const { return hash_.finish(); }

 private:
  ByteSink& sink_;
  Digest128Hash hash_;
};

// A whole file's digest, hashed in pieces so that progress reports (which
// let go of the pages read) come every few MiB.
Digest128 fileDigest(std::span<const uint8_t> data, const char* step, const Progress& progress) {
  Digest128Hash hash;
  for (uint64_t done = 0; done < data.size();) {
    uint64_t piece = std::min<uint64_t>(data.size() - done, kProgressStep);
    hash.update(data.data() + done, piece);
    done += piece;
    report(progress, step, done, data.size());
  }
  return hash.finish();
}

// The data inline (one stream) for a coding whose streams hold at most this
// many bytes: where the second stream's framing is a good part of the payload.
constexpr uint64_t kInlineMax = uint64_t{256} << 10;

// The command stream in the compact encoding, the data inline or not, in
// place of the fixed-width one: chosen when the payload comes out smaller.
struct CompactChoice {
  bool taken = false;
  bool dataInline = false;
  std::vector<uint8_t> decoded;
  EncodedStream stream;
};

// commands: the fixed-width command stream, data its data stream;
// identity: the fixed-width form's, dataStored its data stream's stored
// length (read only where the data may go inline). Which compact form (if
// any) makes the smallest payload.
CompactChoice chooseCompact(std::span<const uint8_t> commands, std::span<const uint8_t> data,
                            const Payload11Identity& identity, uint64_t dataStored) {
  CompactChoice best;
  const bool mayInline = commands.size() + data.size() <= kInlineMax;
  // The data stream's length counts only against the inline form.
  const uint64_t data11 = mayInline ? dataStored : 0;
  uint64_t bestSize = encodePayload11Identity(identity).size() + identity.commandsStored + data11;
  for (bool dataInline : {false, true}) {
    if (dataInline && !mayInline) continue;
    CompactChoice c;
    c.dataInline = dataInline;
    if (!compactCommands(commands, data, dataInline, c.decoded)) return best;
    c.stream = encodeStream(c.decoded, dataInline ? StreamKind::kData : StreamKind::kCompactCommands);
    Payload11Identity with = identity;
    with.compact = true;
    with.commandsCodec = c.stream.codec;
    with.commandsStored = c.stream.stored.size();
    with.commandsDecoded = c.decoded.size();
    if (dataInline) {
      with.dataCodec = kDataInline;
      with.dataDecoded = 0;
    }
    const uint64_t size =
        encodePayload11Identity(with).size() + c.stream.stored.size() + (dataInline ? 0 : data11);
    if (size < bestSize) {
      bestSize = size;
      best = std::move(c);
      best.taken = true;
    }
  }
  return best;
}

// The data stream with the bytes of adds in a stream of their own
// (kSplitAdds), in place of the one data stream: chosen when the payload
// comes out smaller.
struct SplitChoice {
  bool taken = false;
  EncodedStream literals, adds;
};

// The largest dictionary an LZMA2 property byte gives (2^k or 3 * 2^(k-1)
// bytes) of at most size bytes, within 4 KiB and kMaxLzma2Dictionary.
uint32_t dictionaryAtMost(uint64_t size) {
  uint64_t best = uint64_t{4} << 10, d = 0;
  for (uint8_t property = 0; codec::lzma2DictionarySize(property, d) && d <= kMaxLzma2Dictionary;
       ++property) {
    if (d <= size) best = d;
  }
  return static_cast<uint32_t>(best);
}

// The one data stream, encoded (in stream) or being encoded in the
// background (by encoding, whose trial made its position bits).
class WholeData {
 public:
  explicit WholeData(EncodedStream& stream) : stream_(stream), positionBits_(stream.positionBits) {}
  WholeData(EncodedStream& stream, std::future<EncodedStream>& encoding, const StreamTrial& trial)
      : stream_(stream), encoding_(&encoding), positionBits_(trial.positionBits) {}

  // Its LZMA2 position bits: known before it is encoded.
  int positionBits() const { return positionBits_; }

  // The stream, once encoded (waits for it).
  const EncodedStream& get() {
    if (encoding_ && encoding_->valid()) stream_ = encoding_->get();
    return stream_;
  }

 private:
  EncodedStream& stream_;
  std::future<EncodedStream>* encoding_ = nullptr;
  int positionBits_;
};

// commands: the fixed-width command stream (with summary), data its data
// stream; identity: the payload's as it stands (with its chosen command
// stream, whose dictionary is commandsDictionary). The split form where its
// streams and identity take fewer bytes than the one data stream (whole),
// within kMaxDictionaryTotal. The add stream is encoded in the background,
// at the same time as whole and the writes' stream.
SplitChoice chooseSplit(std::span<const uint8_t> commands, std::span<const uint8_t> data,
                        const PayloadSummary& summary, const Payload11Identity& identity, WholeData& whole,
                        uint64_t commandsDictionary, const Progress& progress) {
  SplitChoice best;
  constexpr uint64_t kSmallest = uint64_t{4} << 10;
  if (summary.adds == 0 || summary.writes == 0 || commandsDictionary + 2 * kSmallest > kMaxDictionaryTotal)
    return best;
  std::vector<uint8_t> literals, adds;
  if (!splitAddBytes(commands, data, literals, adds)) return best;
  // The dictionaries the two streams would take, within the memory one data
  // stream may have (so that the split never asks the applier for more) and
  // what the commands leave.
  const uint64_t left = std::min<uint64_t>(kMaxDictionaryTotal - commandsDictionary, kMaxLzma2Dictionary);
  auto wanted = [](size_t n) { return codec::lzmaDictionarySize(n); };
  uint64_t forLiterals = wanted(literals.size()), forAdds = wanted(adds.size());
  if (forLiterals + forAdds > left) {
    uint64_t& smaller = forLiterals <= forAdds ? forLiterals : forAdds;
    uint64_t& larger = &smaller == &forLiterals ? forAdds : forLiterals;
    smaller = std::min<uint64_t>(smaller, dictionaryAtMost(left / 2));
    larger = dictionaryAtMost(left - smaller);
  }
  report(progress, "compressing the data apart from the adds", 0, 1);
  // Where one part is most of the data, its LZMA2 position bits are the data
  // stream's: the trial that chose them is not made again.
  const bool mostlyLiterals = literals.size() > adds.size() * 4;
  const bool mostlyAdds = adds.size() > literals.size() * 4;
  SplitChoice c;
  auto addStream = inBackground([&, wholeBits = whole.positionBits()] {
    return encodeStream(adds, StreamKind::kData, static_cast<uint32_t>(forAdds), mostlyAdds ? wholeBits : -1);
  });
  // Where the writes' bytes are most of a data stream that LZMA2 did not
  // pay for (stored or LZ4: an archive of compressed members), they won't
  // pay for it without the adds, the part that compresses: not tried (on
  // the archive pair that was most of the time the split cost).
  if (mostlyLiterals) {
    const uint8_t codec = whole.get().codec;
    if (codec != kCodecLzma2 && codec != kCodecLzma) forLiterals = 0;
  }
  c.literals = encodeStream(literals, StreamKind::kData, static_cast<uint32_t>(forLiterals),
                            mostlyLiterals ? whole.positionBits() : -1);
  c.adds = addStream.get();
  if (commandsDictionary + streamDictionary(c.literals) + streamDictionary(c.adds) > kMaxDictionaryTotal)
    return best;
  Payload11Identity with = identity;
  with.dataCodec = c.literals.codec;
  with.dataDecoded = literals.size();
  with.splitAdds = true;
  with.addsCodec = c.adds.codec;
  with.addsStored = c.adds.stored.size();
  with.addsDecoded = adds.size();
  const uint64_t size =
      encodePayload11Identity(with).size() + c.literals.stored.size() + c.adds.stored.size();
  if (size < encodePayload11Identity(identity).size() + whole.get().stored.size()) {
    best = std::move(c);
    best.taken = true;
  }
  return best;
}

// One way of coding NEW: its two streams and what they cost encoded, and
// the forms they go out in.
struct Coding {
  Coding(uint64_t oldSize, std::span<const uint8_t> newData)
      : oldSize(oldSize), newSize(newData.size()), literals(newData) {}
  uint64_t oldSize, newSize;
  PayloadSummary summary;
  MemorySink commands;
  StretchSink literals;
  EncodedStream commandStream, dataStream;
  bool encoded = false;  // commandStream and dataStream hold the encoded streams
  CompactChoice compact;
  SplitChoice split;
  bool formsChosen = false;  // compact and split hold the choices of encodeAll()
  StreamTrial trial;         // the data stream's, once encoded

  uint64_t cost() const { return commandStream.stored.size() + dataStream.stored.size(); }

  void take(const AlignedSummary& aligned) {
    summary.moves = aligned.moves;
    summary.movedBytes = aligned.movedBytes;
    summary.movesWritten = aligned.movesWritten;
    summary.writes = aligned.writes;
    summary.literalBytes = aligned.writtenBytes;
    summary.adds = aligned.adds;
    summary.addedBytes = aligned.addedBytes;
    summary.resize = aligned.resize;
  }

  // The data stream's bytes in one piece.
  std::vector<uint8_t> data() const {
    std::vector<uint8_t> bytes;
    bytes.reserve(literals.size());
    for (auto [from, n] : literals.stretches()) bytes.insert(bytes.end(), from, from + n);
    return bytes;
  }

  void encode(const Progress& progress) {
    report(progress, "compressing the commands", 0, 1);
    commandStream = encodeStream(commands.bytes(), StreamKind::kCommands);
    report(progress, "compressing the data", 0, 1);
    const std::vector<uint8_t> bytes = data();
    trial = trialStream(bytes, StreamKind::kData);
    dataStream = encodeStream(bytes, StreamKind::kData, trial);
    encoded = true;
  }

  // encode() (where not yet done) and the choice of the compact and split
  // forms. Where the data may not go inline (the one choice that weighs the
  // data stream's encoding), the data stream is encoded in the background
  // while the commands and the split streams are: the slowest encodings run
  // at the same time.
  void encodeAll(const Progress& progress) {
    if (formsChosen) return;
    const std::vector<uint8_t> bytes = data();
    const bool mayInline = commands.size() + bytes.size() <= kInlineMax;
    if (!encoded && mayInline) encode(progress);
    std::future<EncodedStream> encoding;
    if (!encoded) {
      report(progress, "compressing the data", 0, 1);
      trial = trialStream(bytes, StreamKind::kData);
      encoding = inBackground([&] { return encodeStream(bytes, StreamKind::kData, trial); });
      report(progress, "compressing the commands", 0, 1);
      commandStream = encodeStream(commands.bytes(), StreamKind::kCommands);
    }
    WholeData whole = encoded ? WholeData(dataStream) : WholeData(dataStream, encoding, trial);
    Payload11Identity fixed = identity();
    compact = chooseCompact(commands.bytes(), bytes, fixed, mayInline ? dataStored() : 0);
    if (!compact.dataInline) {
      split = chooseSplit(commands.bytes(), bytes, summary, withCompact(fixed), whole,
                          streamDictionary(compact.taken ? compact.stream : commandStream), progress);
    }
    whole.get();
    encoded = formsChosen = true;
  }

  // A guess at cost() before encode(), several times faster.
  uint64_t estimate() const {
    return estimateStream(commands.bytes(), StreamKind::kCommands) +
           estimateStream(data(), StreamKind::kData, trial);
  }

  // The identity (digests left out) of the streams as they are encoded, and
  // of the forms chosen.
  Payload11Identity identity() const {
    Payload11Identity id;
    id.oldSize = oldSize;
    id.newSize = newSize;
    // Stored streams go out as they are (where not encoded, as stored).
    id.commandsCodec = commandStream.codec;
    id.commandsStored = id.commandsCodec == kCodecStored ? commands.size() : commandStream.stored.size();
    id.commandsDecoded = commands.size();
    id.dataCodec = dataStream.codec;
    id.dataDecoded = literals.size();
    if (formsChosen) id = withSplit(withCompact(id));
    return id;
  }

  // The data stream's stored length.
  uint64_t dataStored() const {
    return dataStream.codec == kCodecStored ? literals.size() : dataStream.stored.size();
  }

 private:
  Payload11Identity withCompact(Payload11Identity id) const {
    if (!compact.taken) return id;
    id.compact = true;
    id.commandsCodec = compact.stream.codec;
    id.commandsStored = compact.stream.stored.size();
    id.commandsDecoded = compact.decoded.size();
    if (compact.dataInline) {
      id.dataCodec = kDataInline;
      id.dataDecoded = 0;
    }
    return id;
  }

  Payload11Identity withSplit(Payload11Identity id) const {
    if (!split.taken) return id;
    id.dataCodec = split.literals.codec;
    id.dataDecoded = split.literals.decodedLength;
    id.splitAdds = true;
    id.addsCodec = split.adds.codec;
    id.addsStored = split.adds.stored.size();
    id.addsDecoded = split.adds.decodedLength;
    return id;
  }
};

// Codings whose two streams hold fewer bytes than this are ranked on their
// full encoding (a fraction of a second).
constexpr uint64_t kExactRanking = uint64_t{1} << 20;

// The fine alignment's commands, its differences coded as adds where the
// cost model expects them to pay (adds joined across up to kAddJoinGap
// agreeing bytes, and across up to kTightAddJoinGap), and as writes only:
// the cheapest encoded wins. The model guesses what a compressor makes of each run;
// whether adds paid shows only once the data stream is encoded (differences
// of bytes that share no structure with OLD's compress no better than NEW's
// own bytes, and a stream that does not compress is stored, where the zeros
// inside adds cost a byte each). The first coding is encoded in full at once:
// where its adds shrank the data 16 times over, it is taken. Otherwise all are
// ranked by estimateStream, and only the winner is encoded in full (the slow
// part of making a patch); small codings are all encoded in full instead, as
// that costs little and on a few KiB the estimate's ranking is less sure.
// A large first coding whose adds carry most of its data (4 times the
// writes' bytes or more, as in compiled code) has its forms chosen along with
// its encoding (at the same time, see Coding::encodeAll): it is then most
// often the one taken. (Where another is taken, that was time spent for
// nothing: on the archive of deflated members and the container of class
// files, 3-4 s of CPU time.)
std::unique_ptr<Coding> codeFinely(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                                   const Progress& progress) {
  const AlignedMoves aligned = alignFiles(oldData, newData, progress);
  constexpr uint64_t kPaidShrink = 16;
  struct Way {
    StreamCost streams;
    uint64_t addJoinGap;
  };
  const Way ways[] = {{StreamCost::kCompressed, kAddJoinGap},
                      {StreamCost::kCompressed, kTightAddJoinGap},
                      {StreamCost::kCompressedWrites, 0}};
  auto code = [&](const Way& way) {
    auto coding = std::make_unique<Coding>(oldData.size(), newData);
    coding->take(writeAlignedCommands(oldData, newData, aligned, coding->commands, coding->literals, progress,
                                      way.streams, way.addJoinGap));
    return coding;
  };
  std::unique_ptr<Coding> best = code(ways[0]);
  const bool exact = best->commands.size() + best->literals.size() < kExactRanking;
  if (!exact && best->summary.addedBytes >= 4 * best->summary.literalBytes) {
    best->encodeAll(progress);
  } else {
    best->encode(progress);
  }
  if (best->summary.adds == 0) return best;  // no add to drop or to split
  // Adds that shrink the data stream 16 times over paid (compiled
  // code): trying the others would only cost time.
  if (best->dataStream.stored.size() * kPaidShrink < best->dataStream.decodedLength) return best;

  report(progress, "ranking the codings", 0, 1);
  uint64_t bestCost = exact ? best->cost() : best->estimate();
  for (const Way& way : std::span(ways).subspan(1)) {
    std::unique_ptr<Coding> coding = code(way);
    if (exact) coding->encode(progress);
    const uint64_t cost = exact ? coding->cost() : coding->estimate();
    if (cost < bestCost) {
      best = std::move(coding);
      bestCost = cost;
    }
  }
  return best;
}

}  // namespace

PayloadSummary writePayload11(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                              ByteSink& sink, const Progress& progress, const Payload11Options& options) {
  std::unique_ptr<Coding> coding;
  if (options.alignment == Alignment::kFine && options.coding == StreamCoding::kCompressed) {
    coding = codeFinely(oldData, newData, progress);
  } else {
    coding = std::make_unique<Coding>(oldData.size(), newData);
    if (options.alignment == Alignment::kFine) {
      // Adds pay only in a compressed data stream.
      coding->take(writeAlignedCommands(oldData, newData, coding->commands, coding->literals, progress,
                                        StreamCost::kStored));
    } else {
      writeCommands(oldData, newData, coding->commands, coding->literals, coding->summary, progress);
    }
  }
  // The compact command encoding (for a small payload the data inline) and
  // the bytes of adds in a stream of their own, where that is smaller.
  if (options.coding == StreamCoding::kCompressed) coding->encodeAll(progress);
  PayloadSummary summary = coding->summary;
  const MemorySink& commands = coding->commands;
  const StretchSink& literals = coding->literals;
  const EncodedStream& commandStream = coding->commandStream;
  const EncodedStream& dataStream = coding->dataStream;
  const CompactChoice& compact = coding->compact;
  const SplitChoice& split = coding->split;
  Payload11Identity identity = coding->identity();
  identity.oldDigest = fileDigest(oldData, "hashing OLD", progress);
  identity.newDigest = fileDigest(newData, "hashing NEW", progress);
  // Stored streams are copied from where they are; compressed ones from their encoding.
  const uint64_t commandsStored =
      commandStream.codec == kCodecStored ? commands.size() : commandStream.stored.size();
  const uint64_t dataStored = coding->dataStored();
  const std::vector<uint8_t> identityBytes = encodePayload11Identity(identity);
  summary.length = kPayload11Frame + identityBytes.size() + commandsStored + dataStored;
  summary.commandStream = {commandStream.codec, commandsStored, commands.size()};
  summary.dataStream = {dataStream.codec, dataStored, literals.size()};
  if (compact.taken) {
    summary.length = kPayload11Frame + identityBytes.size() + compact.stream.stored.size() +
                     (compact.dataInline ? 0 : dataStored);
    summary.commandStream = {compact.stream.codec, compact.stream.stored.size(), compact.decoded.size()};
    if (compact.dataInline) summary.dataStream = {};
    summary.compactCommands = true;
    summary.dataInline = compact.dataInline;
  }
  if (split.taken) {
    summary.length = summary.length - dataStored + split.literals.stored.size() + split.adds.stored.size();
    summary.dataStream = {split.literals.codec, split.literals.stored.size(), split.literals.decodedLength};
    summary.addStream = {split.adds.codec, split.adds.stored.size(), split.adds.decodedLength};
    summary.splitAdds = true;
  }
  const PayloadPlacement& placement = options.placement;
  if (placement.alignment > 1) {
    uint64_t end = placement.fileOffset + summary.length;
    for (uint64_t pad = (placement.alignment - end % placement.alignment) % placement.alignment; pad > 0;
         --pad) {
      sink.putByte(0);
    }
  }

  HashingSink out(sink);
  out.putUint(kPayloadMagic, 4);
  out.putByte(static_cast<uint8_t>(kVersion11 >> 16));
  out.putByte(static_cast<uint8_t>(kVersion11 >> 8));
  out.putByte(static_cast<uint8_t>(kVersion11));
  out.putByte(0);
  out.putUint(summary.length - kTrailerSize, 8);

  out.write(identityBytes.data(), identityBytes.size());

  if (compact.taken) {
    out.write(compact.stream.stored.data(), compact.stream.stored.size());
  } else if (commandStream.codec == kCodecStored) {
    out.write(commands.bytes().data(), commands.bytes().size());
  } else {
    out.write(commandStream.stored.data(), commandStream.stored.size());
  }
  if (compact.dataInline) {
    // The data went inline.
  } else if (split.taken) {
    out.write(split.adds.stored.data(), split.adds.stored.size());
    out.write(split.literals.stored.data(), split.literals.stored.size());
  } else if (dataStream.codec == kCodecStored) {
    uint64_t written = 0, reported = 0;
    for (auto [bytes, n] : literals.stretches()) {
      out.write(bytes, n);
      written += n;
      if (written - reported >= kProgressStep) {
        report(progress, "writing literals", written, literals.size());
        reported = written;
      }
    }
  } else {
    out.write(dataStream.stored.data(), dataStream.stored.size());
  }
  const Digest128 payloadDigest = out.digest();
  sink.write(payloadDigest.data(), payloadDigest.size());
  sink.putUint(summary.length, 8);
  return summary;
}

}  // namespace selfpatch::creator
