// Builds payloads byte by byte for tests, including malformed ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "payload/format.h"
#include "platform/sha256.h"

namespace selfpatch::testing {

using Bytes = std::vector<uint8_t>;

class PayloadBuilder {
 public:
  PayloadBuilder& verify(uint64_t offset, uint64_t length, const platform::Sha256Digest& digest);
  PayloadBuilder& move(uint64_t source, uint64_t destination, uint64_t length);
  PayloadBuilder& fill(uint64_t offset, uint64_t count, uint8_t value);
  PayloadBuilder& resize(uint64_t size);
  // A CMD_WRITE with an explicit command byte (0x10..0x1F): the field widths
  // follow from it.
  PayloadBuilder& write(uint8_t command, uint64_t offset, const Bytes& data);
  // The narrowest absolute or relative form for offset and data.
  PayloadBuilder& writeAbsolute(uint64_t offset, const Bytes& data);
  PayloadBuilder& writeRelative(uint64_t offset, const Bytes& data);
  PayloadBuilder& end() { return raw({CMD_END}); }
  PayloadBuilder& raw(const Bytes& bytes);

  const Bytes& commands() const { return commands_; }

  // Header (magic, version, trailerOffset) + commands + trailer.
  Bytes build(uint8_t major = 1, uint8_t minor = 0, uint8_t patch = 0) const;

 private:
  void putUint(uint64_t value, unsigned width);
  Bytes commands_;
};

Bytes littleEndian(uint64_t value, unsigned width);
// A payload around arbitrary command bytes.
Bytes wrapPayload(const Bytes& commands, uint8_t major = 1, uint8_t minor = 0, uint8_t patch = 0);
Bytes patternBytes(size_t n, uint32_t seed);

}  // namespace selfpatch::testing
