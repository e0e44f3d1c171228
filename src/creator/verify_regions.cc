#include "creator/verify_regions.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "creator/byte_compare.h"
#include "platform/sha256.h"

namespace selfpatch::creator {

namespace {

// The changed byte in [begin, end) nearest to middle.
std::optional<uint64_t> nearestChange(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                                      uint64_t begin, uint64_t middle, uint64_t end) {
  auto changed = [&](uint64_t i) { return i >= oldData.size() || oldData[i] != newData[i]; };
  // Forward from middle: the first offset where the bytes differ.
  std::optional<uint64_t> after;
  uint64_t same = std::min<uint64_t>(end, oldData.size()) > middle
                      ? commonPrefix(newData.data() + middle, oldData.data() + middle,
                                     std::min<uint64_t>(end, oldData.size()) - middle)
                      : 0;
  if (middle + same < end) after = middle + same;
  // Backward, no further than the forward answer is away.
  uint64_t reach = after ? *after - middle : middle - begin;
  for (uint64_t d = 1; d <= reach && d <= middle - begin; ++d) {
    if (changed(middle - d)) return middle - d;
  }
  return after;
}

}  // namespace

std::vector<VerifyRecord> chooseVerifyRegions(std::span<const uint8_t> oldData,
                                              std::span<const uint8_t> newData) {
  std::vector<VerifyRecord> records;
  const uint64_t n = newData.size();
  if (n == 0) return records;
  const uint64_t length = std::min(kRegionLength, n);
  const uint64_t parts = std::min<uint64_t>(kMaxRegions, n / length);
  for (uint64_t part = 0; part < parts; ++part) {
    const uint64_t begin = n * part / parts;
    const uint64_t end = n * (part + 1) / parts;
    auto change = nearestChange(oldData, newData, begin, begin + (end - begin) / 2, end);
    if (!change) continue;
    // Centred on the change, kept inside the part (which holds at least `length` bytes).
    uint64_t offset = *change >= begin + length / 2 ? *change - length / 2 : begin;
    offset = std::min(offset, end - length);
    VerifyRecord record{offset, length, {}};
    platform::Sha256Digest digest = platform::sha256(newData.data() + offset, length);
    std::memcpy(record.digest, digest.data(), kDigestSize);
    records.push_back(record);
  }
  return records;
}

}  // namespace selfpatch::creator
