// The codecs a format 1.1 stream may be stored with.
#include "codec/stream_sources.h"

#include <new>

#include "codec/lz4_source.h"
#include "codec/lzma2_source.h"
#include "codec/stored_source.h"

namespace selfpatch::codec {

namespace {

// A decoder of the stream's stored bytes, attached to the payload file.
template <class Decoder, class... Extra>
Outcome attachDecoder(platform::FileStream& payloadFile, int64_t begin, const StreamLayout& stream,
                      std::unique_ptr<StreamSource>& out, Extra... extra) {
  auto source = std::unique_ptr<Decoder>(new (std::nothrow) Decoder);
  if (!source) return Outcome::kOutOfMemory;
  Outcome opened = source->attach(payloadFile, begin, stream.storedLength, stream.decodedLength, extra...);
  if (opened.ok()) out = std::move(source);
  return opened;
}

}  // namespace

Outcome openStreamSource(const StreamLayout& stream, platform::FileStream& payloadFile, int64_t payloadBegin,
                         std::unique_ptr<StreamSource>& out) {
  int64_t begin = payloadBegin + static_cast<int64_t>(stream.begin);  // inside the payload file
  switch (stream.codec) {
    case kCodecStored: {
      if (stream.storedLength != stream.decodedLength) return Outcome::kPatchDamaged;
      auto source = std::unique_ptr<StoredSource>(new (std::nothrow) StoredSource);
      if (!source || !source->attach(payloadFile, begin, stream.storedLength)) return Outcome::kOutOfMemory;
      out = std::move(source);
      return Outcome::kDone;
    }
    case kCodecLzma2:
      return attachDecoder<Lzma2Source>(payloadFile, begin, stream, out);
    case kCodecLzma:
      return attachDecoder<Lzma2Source>(payloadFile, begin, stream, out, kCodecLzma);
    case kCodecLz4:
      return attachDecoder<Lz4Source>(payloadFile, begin, stream, out);
    default:
      return Outcome::kPatchDamaged;
  }
}

}  // namespace selfpatch::codec
