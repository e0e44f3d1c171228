// Builds payload bytes command by command: the header, the command stream and,
// on finish(), CMD_END and the trailer. Literal writes get the narrowest
// offset and length fields that hold their values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "payload/format.h"

namespace selfpatch::bench {

class PayloadWriter {
 public:
  explicit PayloadWriter(size_t expectedSize = 0);

  // Returns the payload offset of the record's body, for setVerify.
  size_t verify(uint64_t offset, uint64_t length, const uint8_t (&digest)[kDigestSize]);
  void setVerify(size_t bodyOffset, uint64_t offset, uint64_t length, const uint8_t (&digest)[kDigestSize]);

  void move(uint64_t source, uint64_t destination, uint64_t length);
  void fill(uint64_t offset, uint64_t count, uint8_t value);
  void resize(uint64_t size);

  // Appends a CMD_WRITE of count bytes (1 to kMaxLiteral). A negative relative
  // offset takes the 8-byte field. The returned span is where the caller puts
  // the literal bytes; it stays valid until the next call.
  std::span<uint8_t> write(bool relative, int64_t offset, uint32_t count);

  size_t size() const { return bytes_.size(); }

  // Appends CMD_END and the trailer, sets trailerOffset, and hands over the bytes.
  std::vector<uint8_t> finish();

 private:
  void put(uint64_t value, unsigned width);
  void putAt(size_t at, uint64_t value, unsigned width);

  std::vector<uint8_t> bytes_;
};

}  // namespace selfpatch::bench
