// The codecs a format 1.1 stream may be stored with, behind one call.
#pragma once

#include <cstdint>
#include <memory>

#include "payload/identity.h"
#include "payload/outcome.h"
#include "payload/stream_source.h"
#include "platform/file_stream.h"

namespace selfpatch::codec {

// Makes the source for stream, whose stored bytes lie at stream.begin of the
// payload that starts at file offset payloadBegin of payloadFile: kDone,
// kPatchDamaged for a codec this applier does not know or lengths its codec
// can't have, or kOutOfMemory.
Outcome openStreamSource(const StreamLayout& stream, platform::FileStream& payloadFile, int64_t payloadBegin,
                         std::unique_ptr<StreamSource>& out);

// The sources of a payload's streams: the add stream's only with kSplitAdds.
struct PayloadSources {
  std::unique_ptr<StreamSource> commands;
  std::unique_ptr<StreamSource> data;
  std::unique_ptr<StreamSource> adds;
};

// Opens every stream of layout, once the dictionaries they ask for together
// are found to be within kMaxDictionaryTotal (kPatchDamaged, nothing
// allocated, if not); else as openStreamSource.
Outcome openPayloadSources(const Payload11Layout& layout, platform::FileStream& payloadFile,
                           int64_t payloadBegin, PayloadSources& out);

}  // namespace selfpatch::codec
