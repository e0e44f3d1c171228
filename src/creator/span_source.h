// A stream already in memory, read as the applier's decoder reads a payload
// stream: for the creator's passes over a command stream it made.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "payload/stream_source.h"

namespace selfpatch::creator {

class SpanSource final : public StreamSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool read(void* out, size_t n) override {
    if (n > bytes_.size() - at_) return false;
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return true;
  }
  bool atEnd() const override { return at_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

}  // namespace selfpatch::creator
