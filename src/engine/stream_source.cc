// The codecs a format 1.1 stream may be stored with.
#include "engine/stream_source.h"

#include <new>

#include "engine/stored_source.h"

namespace selfpatch {

SourceOpen openStreamSource(const StreamLayout& stream, platform::FileStream& payloadFile,
                            int64_t payloadBegin, std::unique_ptr<StreamSource>& out) {
  int64_t begin = payloadBegin + static_cast<int64_t>(stream.begin);  // inside the payload file
  switch (stream.codec) {
    case kCodecStored: {
      if (stream.storedLength != stream.decodedLength) return SourceOpen::kDamaged;
      auto source = std::unique_ptr<StoredSource>(new (std::nothrow) StoredSource);
      if (!source || !source->attach(payloadFile, begin, stream.storedLength))
        return SourceOpen::kOutOfMemory;
      out = std::move(source);
      return SourceOpen::kOk;
    }
    default:
      return SourceOpen::kDamaged;
  }
}

}  // namespace selfpatch
