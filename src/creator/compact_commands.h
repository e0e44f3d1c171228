// The compact encoding of a format 1.1 command stream (kCompactCommands, see
// payload/format.h), made from the fixed-width command stream and its data
// stream: every field a varint, and for a small patch the bytes of each write
// and add inline (kDataInline), which saves the second stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace selfpatch::creator {

// The compact form of the commands in fixed (the fixed-width encoding, with
// the bytes of writes and adds from data), with those bytes inline when
// dataInline (else the data stream stays as it is). False when fixed is not
// well formed.
bool compactCommands(std::span<const uint8_t> fixed, std::span<const uint8_t> data, bool dataInline,
                     std::vector<uint8_t>& out);

}  // namespace selfpatch::creator
