#include "workload/workload.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "workload/content.h"
#include "workload/payload_writer.h"
#include "workload/random.h"

namespace selfpatch::bench {
namespace {

constexpr double kFullTargetSize = 395'000'000;
constexpr double kFullWrites = 1'250'000;
constexpr int kMoves = 4;
constexpr int kVerifyRegions = 5;
constexpr uint64_t kRegionLength = 256;
constexpr int kTailWrites = 3;

int64_t scaled(double full, double scale, int64_t least) {
  return std::max<int64_t>(least, std::llround(full * scale));
}

// Literal lengths: half of them 48 bytes or shorter, nearly all fit the
// one-byte length field, a few long runs up to kMaxLiteral.
uint32_t drawCount(Random& rng) {
  uint64_t r = rng.below(10000);
  if (r < 5000) return static_cast<uint32_t>(rng.between(1, 48));
  if (r < 7200) return static_cast<uint32_t>(49 + rng.below(208) * rng.below(208) / 208);
  if (r < 9800)
    return static_cast<uint32_t>(49 + rng.below(208) * rng.below(208) * rng.below(208) / (208 * 208));
  if (r < 9997) return static_cast<uint32_t>(rng.logBetween(257, 2048));
  return static_cast<uint32_t>(rng.logBetween(2049, kMaxLiteral));
}

ContentKind drawLiteralKind(Random& rng) {
  uint64_t r = rng.below(100);
  return r < 60 ? ContentKind::kRandom : r < 85 ? ContentKind::kText : ContentKind::kRecords;
}

struct Room {
  int64_t start;  // in the file as the moves leave it
  int64_t end;
};

class WritePlanner {
 public:
  WritePlanner(Random& rng, PayloadWriter& writer, int64_t fileSize)
      : rng_(rng), writer_(writer), fileSize_(fileSize) {}

  int64_t end() const { return end_; }
  int64_t emitted() const { return emitted_; }
  const std::vector<int64_t>& regions() const { return regions_; }

  void absolute(int64_t start, uint32_t count) { emit(false, start, start, count); }
  void relative(int64_t gap, uint32_t count) { emit(true, gap, end_ + gap, count); }

  // Literal runs back to back over [room.start, room.end), the first one
  // reaching it from the end of the previous write.
  void fillRoom(const Room& room) {
    int64_t gap = room.start - end_;
    while (end_ + gap < room.end) {
      uint32_t count = static_cast<uint32_t>(std::min<int64_t>(kMaxLiteral, room.end - end_ - gap));
      relative(gap, count);
      gap = 0;
    }
  }

  void stopChoosingRegions() { choosingRegions_ = false; }

 private:
  void emit(bool relative, int64_t offset, int64_t start, uint32_t count) {
    ContentKind kind = drawLiteralKind(rng_);
    std::span<uint8_t> literal = writer_.write(relative, offset, count);
    fillContent(rng_, kind, literal.data(), literal.size());
    // One verify region per fifth of the file, inside a run of noise, so
    // that it surely differs from what the unpatched target holds there.
    if (choosingRegions_ && kind == ContentKind::kRandom && count >= kRegionLength) {
      size_t slice =
          static_cast<size_t>(std::min<int64_t>(kVerifyRegions - 1, start * kVerifyRegions / fileSize_));
      if (regionOfSlice_[slice] < 0) {
        regionOfSlice_[slice] = start + static_cast<int64_t>(rng_.below(count - kRegionLength + 1));
        regions_.push_back(regionOfSlice_[slice]);
      }
    }
    end_ = start + count;
    ++emitted_;
  }

  Random& rng_;
  PayloadWriter& writer_;
  int64_t fileSize_;
  int64_t end_ = 0;
  int64_t emitted_ = 0;
  bool choosingRegions_ = true;
  std::array<int64_t, kVerifyRegions> regionOfSlice_{-1, -1, -1, -1, -1};
  std::vector<int64_t> regions_;
};

}  // namespace

Workload planWorkload(const WorkloadParams& params) {
  if (!(params.scale > 0 && params.scale <= 4)) throw std::invalid_argument("scale must lie in (0, 4]");
  Random rng(params.seed);
  const double scale = params.scale;
  const int64_t targetSize = scaled(kFullTargetSize, scale, 64 << 10);
  const int64_t writeCount = scaled(kFullWrites, scale, 1000);

  Workload workload;
  // Room for what the moves and the last writes add, so that the model
  // never reallocates the whole image.
  workload.target.reserve(static_cast<size_t>(targetSize) + (2 << 20));
  workload.target.resize(static_cast<size_t>(targetSize));
  const size_t maxBlock = static_cast<size_t>(std::clamp<int64_t>(targetSize / 100, 4096, 4 << 20));
  fillMixedContent(rng, workload.target.data(), workload.target.size(), maxBlock / 16, maxBlock);

  // Four places where the new file has more bytes than the old one. The
  // shift of everything above place k is the room opened at and below it;
  // all shifts stay under one move chunk (1 MiB).
  constexpr std::array<double, kMoves> kPlaces = {0.035, 0.30, 0.56, 0.82};
  std::array<int64_t, kMoves> place{};
  std::array<int64_t, kMoves> shift{};
  int64_t opened = 0;
  for (int k = 0; k < kMoves; ++k) {
    int64_t jitter = static_cast<int64_t>(rng.below(static_cast<uint64_t>(targetSize / 100)));
    place[k] = static_cast<int64_t>(kPlaces[k] * static_cast<double>(targetSize)) + jitter;
    opened += scaled(static_cast<double>(rng.between(120'000, 250'000)), scale, 32);
    shift[k] = opened;
  }
  const int64_t grownSize = targetSize + opened;

  PayloadWriter writer(static_cast<size_t>(writeCount) * 100 + (1 << 20));
  const uint8_t zeroDigest[kDigestSize] = {};
  std::vector<size_t> verifyBodies;
  for (int i = 0; i < kVerifyRegions; ++i)
    verifyBodies.push_back(writer.verify(0, kRegionLength, zeroDigest));

  // Highest range first, so that each move reads bytes no earlier move has
  // overwritten. The first reaches past the end of the file: the chunk that
  // it writes first starts inside the file and grows it.
  std::array<Room, kMoves> rooms{};
  for (int k = kMoves - 1; k >= 0; --k) {
    int64_t rangeEnd = k == kMoves - 1 ? targetSize : place[k + 1];
    writer.move(static_cast<uint64_t>(place[k]), static_cast<uint64_t>(place[k] + shift[k]),
                static_cast<uint64_t>(rangeEnd - place[k]));
    rooms[k] = {place[k] + (k == 0 ? 0 : shift[k - 1]), place[k] + shift[k]};
  }

  workload.movesEnd = writer.size();

  WritePlanner planner(rng, writer, grownSize);
  const int64_t firstStart = static_cast<int64_t>(
      rng.between(static_cast<uint64_t>(targetSize / 4000), static_cast<uint64_t>(targetSize / 2000)));
  planner.absolute(firstStart, drawCount(rng));

  // Relative writes with short gaps; whenever they fall behind an even
  // spread over the file, one longer skip (a wider offset field) catches up.
  const int64_t mainWrites = writeCount - kTailWrites;
  const int64_t scheduleEnd = grownSize - scaled(256 << 10, scale, 1024);
  const int64_t lagLimit = scaled(64 << 10, scale, 2048);
  size_t nextRoom = 0;
  while (planner.emitted() < mainWrites) {
    int64_t due = firstStart + (scheduleEnd - firstStart) * planner.emitted() / mainWrites;
    int64_t gap;
    if (due - planner.end() > lagLimit) {
      gap = due - planner.end() - static_cast<int64_t>(rng.below(256));
    } else if (rng.chance(15)) {
      gap = static_cast<int64_t>(rng.between(256, 4095));
    } else if (rng.chance(150)) {
      gap = 0;
    } else {
      gap = static_cast<int64_t>(rng.between(1, 255));
    }
    uint32_t count = drawCount(rng);
    if (nextRoom < rooms.size() && planner.end() + gap + count > rooms[nextRoom].start) {
      planner.fillRoom(rooms[nextRoom++]);
      continue;
    }
    if (planner.end() + gap + count > scheduleEnd) break;
    planner.relative(gap, count);
  }
  if (nextRoom != rooms.size()) throw std::logic_error("literal writes ended before the last room");

  // The last runs: the first starts past the end of the file (the gap reads
  // as zero), and the final size cuts into the last one.
  planner.stopChoosingRegions();
  planner.relative(grownSize - planner.end() + static_cast<int64_t>(rng.between(64, 200)),
                   static_cast<uint32_t>(rng.between(300, 600)));
  for (int i = 1; i < kTailWrites; ++i) {
    planner.relative(static_cast<int64_t>(rng.between(0, 40)), static_cast<uint32_t>(rng.between(100, 200)));
  }
  writer.resize(static_cast<uint64_t>(planner.end() - static_cast<int64_t>(rng.between(20, 80))));

  if (planner.regions().size() != kVerifyRegions)
    throw std::logic_error("too few long literal runs for the verify regions");
  for (int i = 0; i < kVerifyRegions; ++i) {
    writer.setVerify(verifyBodies[i], static_cast<uint64_t>(planner.regions()[i]), kRegionLength, zeroDigest);
  }
  workload.payload = writer.finish();
  return workload;
}

std::vector<uint8_t> movesOnlyPayload(const std::vector<uint8_t>& payload, size_t movesEnd) {
  std::vector<uint8_t> cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(movesEnd));
  cut.push_back(CMD_END);
  uint64_t trailerOffset = cut.size();
  uint64_t length = trailerOffset + kTrailerSize;
  for (unsigned i = 0; i < 8; ++i) {
    cut[offsetof(PayloadHeader, trailerOffset) + i] = static_cast<uint8_t>(trailerOffset >> (8 * i));
    cut.push_back(static_cast<uint8_t>(length >> (8 * i)));
  }
  return cut;
}

SealedWorkload sealWorkload(std::vector<uint8_t>& payload, std::vector<uint8_t> target) {
  SealedWorkload sealed;
  std::string error;
  if (!replayPayload(payload, nullptr, sealed.census, error)) throw std::runtime_error("payload: " + error);

  // What the applier's check would find in the unpatched target.
  std::vector<Digest> before;
  for (const VerifyEntry& record : sealed.census.verifyRecords) {
    if (record.offset + record.length <= target.size()) {
      before.push_back(sha256Of(target.data() + record.offset, record.length));
    } else {
      before.push_back(Digest{});  // the read comes back short: never a match
    }
  }

  FileModel model(std::move(target));
  PayloadCensus census;
  if (!replayPayload(payload, &model, census, error)) throw std::runtime_error("payload: " + error);
  sealed.patched = model.release();

  for (size_t i = 0; i < sealed.census.verifyRecords.size(); ++i) {
    const VerifyEntry& record = sealed.census.verifyRecords[i];
    if (record.offset + record.length > sealed.patched.size()) {
      throw std::runtime_error("verify region past the end of the patched file");
    }
    Digest after = sha256Of(sealed.patched.data() + record.offset, record.length);
    if (after == before[i]) throw std::runtime_error("verify region " + std::to_string(i) + " is unchanged");
    std::copy(
        after.begin(), after.end(),
        payload.begin() + static_cast<std::ptrdiff_t>(record.bodyOffset + offsetof(VerifyRecord, digest)));
    sealed.census.verifyRecords[i].digest = after;
  }
  sealed.expected = sha256Of(sealed.patched.data(), sealed.patched.size());
  return sealed;
}

}  // namespace selfpatch::bench
