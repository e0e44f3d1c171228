// The streams of a format 1.1 payload as their decoded bytes, whatever codec
// stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "payload/identity.h"
#include "platform/file_stream.h"

namespace selfpatch {

// The decoded bytes of one payload stream, read strictly forward.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Reads exactly n bytes; false when the stream ends first or its bytes can't be decoded.
  virtual bool read(void* out, size_t n) = 0;
  // True once every decoded byte has been read.
  virtual bool atEnd() const = 0;
};

enum class SourceOpen { kOk, kDamaged, kOutOfMemory };

// Makes the source for stream, whose stored bytes lie at stream.begin of the
// payload that starts at file offset payloadBegin of payloadFile. kDamaged
// for a codec this applier does not know, or lengths its codec can't have.
SourceOpen openStreamSource(const StreamLayout& stream, platform::FileStream& payloadFile,
                            int64_t payloadBegin, std::unique_ptr<StreamSource>& out);

}  // namespace selfpatch
