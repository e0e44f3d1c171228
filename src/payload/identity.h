// The records at the front of a format 1.1 payload: the header's checked
// fields, the identity (OLD, NEW, the streams' codecs and lengths) and
// where each part of the payload lies. The one reader and validator of those
// bytes.
#pragma once

#include <cstdint>

#include "payload/digest128.h"
#include "payload/format.h"

namespace selfpatch {

struct StreamLayout {
  uint8_t codec = 0;
  uint64_t begin = 0;  // payload offset of the stored bytes
  uint64_t storedLength = 0;
  uint64_t decodedLength = 0;
};

struct Payload11Layout {
  uint64_t payloadLength = 0;
  uint64_t identitySize = 0;
  uint64_t oldSize = 0;
  Digest128 oldDigest{};
  uint64_t newSize = 0;
  Digest128 newDigest{};
  StreamLayout commands;
  StreamLayout data;
  StreamLayout adds;          // kSplitAdds; else stored and empty
  bool compact = false;       // kCompactCommands: the compact encoding
  bool dataInline = false;    // kDataInline: write and add bytes in the command stream (data: stored, empty)
  bool splitAdds = false;     // kSplitAdds: add bytes from the add stream
  uint64_t digestOffset = 0;  // payload offset of the payload digest: payloadLength - 24
};

// How many bytes of the payload's front readPayload11Layout wants: all of
// them up to kMaxPayload11Front.
inline uint64_t payload11FrontSize(uint64_t payloadLength) {
  return payloadLength < kMaxPayload11Front ? payloadLength : kMaxPayload11Front;
}

// Reads the layout from the payload's first frontSize bytes (front; see
// payload11FrontSize) of a payload of payloadLength bytes. False when a field
// is out of its range, a reserved field is not zero, or the parts don't fit
// payloadLength exactly: the payload is damaged. Codecs are not judged here
// (see codec/stream_sources.h).
bool readPayload11Layout(const uint8_t* front, uint64_t frontSize, uint64_t payloadLength,
                         Payload11Layout& out);

}  // namespace selfpatch
