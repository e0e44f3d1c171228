// The already-patched check: the leading run of CMD_VERIFY records names
// regions of the target with their SHA-256 once patched. The target counts
// as patched when every one of them matches; the first region that differs
// (or that the target does not wholly hold) ends the check. Regions are
// hashed in bounded pieces, so any length works in bounded memory.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "payload/byte_order.h"
#include "payload/patcher.h"
#include "platform/sha256.h"

namespace selfpatch {

namespace {

constexpr size_t kPieceSize = size_t{64} << 10;

enum class RegionMatch { kMatches, kDiffers, kIoFailed, kOutOfMemory };

// Leaves the target's position just past the bytes read from the region.
RegionMatch compareRegion(platform::FileStream& target, const uint8_t* record) {
  uint64_t offset = loadU64(record);
  uint64_t length = loadU64(record + 8);
  const uint8_t* digest = record + 16;
  // An offset past every file position: the target can't hold the region.
  if (!target.seek(static_cast<int64_t>(offset), platform::FileStream::Origin::kStart))
    return RegionMatch::kDiffers;

  platform::Sha256 hash;
  size_t pieceSize = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(length, 1), kPieceSize));
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[pieceSize]);
  if (!piece || !hash.ok()) return RegionMatch::kOutOfMemory;
  for (uint64_t remaining = length; remaining > 0;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, pieceSize));
    size_t got = target.read(piece.get(), want);
    if (got < want) return target.hasError() ? RegionMatch::kIoFailed : RegionMatch::kDiffers;
    hash.update(piece.get(), got);
    remaining -= got;
  }
  platform::Sha256Digest computed;
  if (!hash.finish(computed)) return RegionMatch::kOutOfMemory;
  return std::memcmp(computed.data(), digest, computed.size()) == 0 ? RegionMatch::kMatches
                                                                    : RegionMatch::kDiffers;
}

}  // namespace

Patcher::CheckResult Patcher::checkAlreadyPatched() {
  auto failed = [this](Failure failure) {
    failure_ = failure;
    return CheckResult::kFailed;
  };
  uint8_t command;
  if (!payload.readByte(command)) return failed(Failure::kTruncated);
  if (command != CMD_VERIFY) return CheckResult::kNotPatched;
  do {
    uint8_t record[kVerifyBodySize];
    if (!payload.read(record, sizeof record)) return failed(Failure::kTruncated);
    switch (compareRegion(*targetStream, record)) {
      case RegionMatch::kMatches:
        break;
      case RegionMatch::kDiffers:
        return CheckResult::kNotPatched;
      case RegionMatch::kIoFailed:
        return failed(Failure::kTargetIo);
      case RegionMatch::kOutOfMemory:
        return failed(Failure::kOutOfMemory);
    }
    // The byte after the last matching record ends the run; it is not interpreted.
    if (!payload.readByte(command)) return failed(Failure::kTruncated);
  } while (command == CMD_VERIFY);
  return CheckResult::kPatched;
}

}  // namespace selfpatch
