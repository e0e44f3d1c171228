// Where the creator puts the payload's bytes as it makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace selfpatch::creator {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const void* data, size_t n) = 0;
  // Overwrites n bytes written before, offset counted from the sink's first byte.
  virtual void rewrite(uint64_t offset, const void* data, size_t n) = 0;
  // Bytes written so far.
  virtual uint64_t size() const = 0;

  void putByte(uint8_t value) { write(&value, 1); }
  // value as a little-endian integer of width bytes.
  void putUint(uint64_t value, unsigned width) {
    uint8_t bytes[8];
    for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    write(bytes, width);
  }
};

class MemorySink : public ByteSink {
 public:
  void write(const void* data, size_t n) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + n);
  }
  void rewrite(uint64_t offset, const void* data, size_t n) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::copy(bytes, bytes + n, bytes_.begin() + static_cast<ptrdiff_t>(offset));
  }
  uint64_t size() const override { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace selfpatch::creator
