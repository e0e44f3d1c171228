// The add stream (kSplitAdds, see payload/format.h): the bytes of adds taken
// out of the data stream, which keeps those of writes. Made from the
// fixed-width command stream and its data stream, whichever encoding the
// commands go out in (the order of the bytes is the commands').
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace selfpatch::creator {

// The bytes of the writes in fixed (the fixed-width encoding, with the bytes
// of writes and adds from data) to literals, those of its adds and code adds
// to adds, each in command order. False when fixed is not well formed.
bool splitAddBytes(std::span<const uint8_t> fixed, std::span<const uint8_t> data, std::vector<uint8_t>& literals,
                   std::vector<uint8_t>& adds);

}  // namespace selfpatch::creator
