// The difference pass: which bytes of NEW the target still lacks once the
// moves have run.
//
// After the moves, each destination range holds its source's bytes from OLD
// (the planned order keeps every source intact until it is read), every
// other offset below OLD's size still holds OLD's byte, and every offset past
// it reads as zero (a file grows with zero bytes, and so does a final resize).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "creator/move_planner.h"
#include "creator/progress.h"

namespace selfpatch::creator {

// Calls emit(begin, end) for each maximal run of offsets below NEW's size at
// which the target differs from NEW, in increasing order.
void forEachDifference(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                       std::vector<Move> moves, const std::function<void(uint64_t, uint64_t)>& emit,
                       const Progress& progress = {});

}  // namespace selfpatch::creator
