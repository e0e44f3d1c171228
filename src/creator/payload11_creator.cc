#include "creator/payload11_creator.h"

#include <algorithm>
#include <vector>

#include "payload/digest128.h"
#include "payload/format.h"

namespace selfpatch::creator {

namespace {

// The data stream as the stretches of NEW it copies, in order: nothing is
// copied until the payload is written out.
class StretchSink : public ByteSink {
 public:
  void write(const void* data, size_t n) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (!stretches_.empty() && stretches_.back().first + stretches_.back().second == bytes) {
      stretches_.back().second += n;
    } else if (n > 0) {
      stretches_.emplace_back(bytes, n);
    }
    size_ += n;
  }
  void rewrite(uint64_t, const void*, size_t) override {}  // never called: literals are final
  uint64_t size() const override { return size_; }
  const std::vector<std::pair<const uint8_t*, size_t>>& stretches() const { return stretches_; }

 private:
  std::vector<std::pair<const uint8_t*, size_t>> stretches_;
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

void putStream(ByteSink& sink, uint64_t length) {
  sink.putByte(kCodecStored);
  sink.putUint(0, 7);
  sink.putUint(length, 8);  // stored
  sink.putUint(length, 8);  // decoded
}

}  // namespace

PayloadSummary writePayload11(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                              ByteSink& sink, const Progress& progress) {
  PayloadSummary summary;
  MemorySink commands;
  StretchSink literals;
  writeCommands(oldData, newData, commands, literals, summary, progress);
  const Digest128 oldDigest = fileDigest(oldData, "hashing OLD", progress);
  const Digest128 newDigest = fileDigest(newData, "hashing NEW", progress);
  summary.length = kPayload11Overhead + commands.size() + literals.size();

  HashingSink out(sink);
  out.putUint(kPayloadMagic, 4);
  out.putByte(static_cast<uint8_t>(kVersion11 >> 16));
  out.putByte(static_cast<uint8_t>(kVersion11 >> 8));
  out.putByte(static_cast<uint8_t>(kVersion11));
  out.putByte(0);
  out.putUint(summary.length - kTrailerSize, 8);

  out.putByte(kIdentityTag);
  out.putByte(kDigestXxh3_128);
  out.putUint(0, 2);
  out.putUint(kIdentitySize, 4);
  out.putUint(oldData.size(), 8);
  out.write(oldDigest.data(), oldDigest.size());
  out.putUint(newData.size(), 8);
  out.write(newDigest.data(), newDigest.size());
  putStream(out, commands.size());
  putStream(out, literals.size());

  out.write(commands.bytes().data(), commands.bytes().size());
  uint64_t written = 0, reported = 0;
  for (auto [bytes, n] : literals.stretches()) {
    out.write(bytes, n);
    written += n;
    if (written - reported >= kProgressStep) {
      report(progress, "writing literals", written, literals.size());
      reported = written;
    }
  }
  const Digest128 payloadDigest = out.digest();
  sink.write(payloadDigest.data(), payloadDigest.size());
  sink.putUint(summary.length, 8);
  return summary;
}

}  // namespace selfpatch::creator
