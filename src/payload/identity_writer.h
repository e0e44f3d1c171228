// Writes the identity of a format 1.1 payload (the counterpart of
// readPayload11Layout, for the creator and the benchmark's payload writer).
#pragma once

#include <cstdint>
#include <vector>

#include "payload/digest128.h"
#include "payload/format.h"
#include "payload/varint.h"

namespace selfpatch {

struct Payload11Identity {
  uint64_t oldSize = 0;
  Digest128 oldDigest{};
  uint64_t newSize = 0;
  Digest128 newDigest{};
  uint8_t commandsCodec = kCodecStored;
  uint64_t commandsStored = 0;
  uint64_t commandsDecoded = 0;
  uint8_t dataCodec = kCodecStored;
  uint64_t dataDecoded = 0;  // the data stream's stored length is what remains
  bool compact = false;      // kCompactCommands
  // With compact, dataCodec kDataInline: no data stream (dataDecoded 0).
  bool splitAdds = false;  // kSplitAdds: the add stream's codec and lengths follow
  uint8_t addsCodec = kCodecStored;
  uint64_t addsStored = 0;
  uint64_t addsDecoded = 0;
};

// The identity's bytes, kMinIdentitySize to kMaxIdentitySize of them.
inline std::vector<uint8_t> encodePayload11Identity(const Payload11Identity& id) {
  uint8_t bytes[kMaxIdentitySize];
  size_t n = 0;
  bytes[n++] = kIdentityTag;
  bytes[n++] = kDigestXxh3_128;
  n += writeVarint(id.oldSize, bytes + n);
  for (uint8_t b : id.oldDigest) bytes[n++] = b;
  n += writeVarint(id.newSize, bytes + n);
  for (uint8_t b : id.newDigest) bytes[n++] = b;
  const uint8_t dataCodec = static_cast<uint8_t>(id.dataCodec | (id.splitAdds ? kSplitAdds : 0));
  bytes[n++] = static_cast<uint8_t>(id.commandsCodec | (id.compact ? kCompactCommands : 0) | (dataCodec << 4));
  n += writeVarint(id.commandsStored, bytes + n);
  n += writeVarint(id.commandsDecoded, bytes + n);
  n += writeVarint(id.dataDecoded, bytes + n);
  if (id.splitAdds) {
    bytes[n++] = id.addsCodec;
    n += writeVarint(id.addsStored, bytes + n);
    n += writeVarint(id.addsDecoded, bytes + n);
  }
  return std::vector<uint8_t>(bytes, bytes + n);
}

}  // namespace selfpatch
