// The workload's commands as a format 1.1 payload: the same moves, fills,
// resizes and literal writes as a 1.0 payload (its verify records dropped:
// the identity replaces them), the literal bytes moved to the data stream,
// with OLD's and NEW's sizes and XXH3-128 digests and the payload digest.
// Independent of the creator's encoder on purpose.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace selfpatch::bench {

// oldFile: the target before patching; newFile: the result. Throws
// std::runtime_error when payload10 is not a well-formed 1.0 payload.
std::vector<uint8_t> format11Payload(std::span<const uint8_t> payload10, std::span<const uint8_t> oldFile,
                                     std::span<const uint8_t> newFile);

}  // namespace selfpatch::bench
