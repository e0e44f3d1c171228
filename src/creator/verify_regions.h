// The sample regions by which the applier recognises a target that is
// already patched.
//
// NEW is cut into up to kMaxRegions equal parts; in each part the region of
// kRegionLength bytes (the whole of NEW when it is shorter) is centred on the
// changed byte nearest to the part's middle. A changed byte is one that OLD
// does not hold at its offset (also one past OLD's end), so OLD never matches
// a region while NEW matches all of them. A part without changed bytes gets
// no region; so there are none when OLD equals NEW, and none when NEW is just
// a shorter OLD (nothing inside NEW tells the two apart).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "payload/format.h"

namespace selfpatch::creator {

inline constexpr uint64_t kRegionLength = 256;
inline constexpr size_t kMaxRegions = 5;

// Regions in increasing offset order, not overlapping, each with the SHA-256
// of NEW's bytes there.
std::vector<VerifyRecord> chooseVerifyRegions(std::span<const uint8_t> oldData,
                                              std::span<const uint8_t> newData);

}  // namespace selfpatch::creator
