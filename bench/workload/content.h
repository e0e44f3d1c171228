// Kinds of file content that the benchmark's target and literal runs are made
// of: noise, prose-like text, fixed-size records and sparse, mostly-zero data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "workload/random.h"

namespace selfpatch::bench {

enum class ContentKind { kRandom, kText, kRecords, kMostlyZero };

// Fills [out, out + n) with content of the given kind.
void fillContent(Random& rng, ContentKind kind, uint8_t* out, size_t n);

// Fills a whole target image: blocks of random kind and of a length drawn
// from [minBlock, maxBlock], one after the other.
void fillMixedContent(Random& rng, uint8_t* out, size_t n, size_t minBlock, size_t maxBlock);

}  // namespace selfpatch::bench
