// SHA-256 of a memory block (OpenSSL), and its lowercase hex form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace selfpatch::bench {

using Digest = std::array<uint8_t, 32>;

Digest sha256Of(const uint8_t* data, size_t n);
std::string toHex(const Digest& digest);

}  // namespace selfpatch::bench
