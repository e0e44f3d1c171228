// The streams of a format 1.1 payload as their decoded bytes, whatever codec
// stores them (src/codec/ makes them; the engine's decoder reads them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace selfpatch {

// The decoded bytes of one payload stream, read strictly forward.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Reads exactly n bytes; false when the stream ends first or its bytes can't be decoded.
  virtual bool read(void* out, size_t n) = 0;
  // The next n bytes where the source holds them together in its own memory,
  // moved past: valid until the next read or view. Null (nothing read) where
  // it doesn't, and by default: read them instead.
  virtual const uint8_t* view(size_t n) {
    (void)n;
    return nullptr;
  }
  // True once every decoded byte has been read.
  virtual bool atEnd() const = 0;
};

}  // namespace selfpatch
