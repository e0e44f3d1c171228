// The compact encoding of a format 1.1 command stream (kCompactCommands, see
// payload/format.h), made from the fixed-width command stream and its data
// stream: one stream with every field a varint and the bytes of each write
// and add inline. What a small patch takes when that makes it smaller.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace selfpatch::creator {

// The compact form of the commands in fixed (the fixed-width encoding, with
// the bytes of writes and adds from data). False when fixed holds a command
// the compact encoding has no form for, or is not well formed.
bool compactCommands(std::span<const uint8_t> fixed, std::span<const uint8_t> data, std::vector<uint8_t>& out);

}  // namespace selfpatch::creator
