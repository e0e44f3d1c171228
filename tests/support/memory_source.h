// A stream held in memory, for feeding decoders in tests; reads fail past
// failAt bytes, as a file that can't be read there.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "payload/stream_source.h"
#include "support/payload_builder.h"

namespace selfpatch::testing {

class MemorySource final : public StreamSource {
 public:
  explicit MemorySource(Bytes bytes, size_t failAt = SIZE_MAX) : bytes_(std::move(bytes)), failAt_(failAt) {}
  bool read(void* out, size_t n) override {
    if (n > bytes_.size() - at_ || at_ + n > failAt_) return false;
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return true;
  }
  bool atEnd() const override { return at_ == bytes_.size(); }

 private:
  Bytes bytes_;
  size_t at_ = 0;
  size_t failAt_;
};

}  // namespace selfpatch::testing
