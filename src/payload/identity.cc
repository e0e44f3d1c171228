#include "payload/identity.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "payload/byte_order.h"

namespace selfpatch {

namespace {

constexpr uint64_t kMaxPosition = uint64_t{1} << 63;

bool allZero(const uint8_t* bytes, size_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

// A StreamDescriptor at bytes; false when its reserved bytes are not zero
// or a length is no file position.
bool readStream(const uint8_t* bytes, StreamLayout& out) {
  out.codec = bytes[offsetof(StreamDescriptor, codec)];
  out.storedLength = loadU64(bytes + offsetof(StreamDescriptor, storedLength));
  out.decodedLength = loadU64(bytes + offsetof(StreamDescriptor, decodedLength));
  return allZero(bytes + offsetof(StreamDescriptor, reserved), sizeof StreamDescriptor::reserved) &&
         out.storedLength < kMaxPosition && out.decodedLength < kMaxPosition;
}

}  // namespace

bool readPayload11Layout(const uint8_t* front, uint64_t payloadLength, Payload11Layout& out) {
  // Header: version 1.1.0, reserved 0, trailerOffset in its place.
  const uint8_t* header = front;
  if (loadU32(header) != kPayloadMagic || packVersion(header[4], header[5], header[6]) != kVersion11 ||
      header[offsetof(PayloadHeader, reserved)] != 0 || payloadLength < kPayload11Overhead ||
      payloadLength >= kMaxPosition ||
      loadU64(header + offsetof(PayloadHeader, trailerOffset)) != payloadLength - kTrailerSize) {
    return false;
  }

  const uint8_t* identity = front + kHeaderSize;
  if (identity[offsetof(PayloadIdentity, tag)] != kIdentityTag ||
      identity[offsetof(PayloadIdentity, digestAlgorithm)] != kDigestXxh3_128 ||
      !allZero(identity + offsetof(PayloadIdentity, reserved), sizeof PayloadIdentity::reserved) ||
      loadU32(identity + offsetof(PayloadIdentity, identitySize)) != kIdentitySize) {
    return false;
  }
  out.payloadLength = payloadLength;
  out.oldSize = loadU64(identity + offsetof(PayloadIdentity, oldSize));
  std::memcpy(out.oldDigest.data(), identity + offsetof(PayloadIdentity, oldDigest), kDigest128Size);
  out.newSize = loadU64(identity + offsetof(PayloadIdentity, newSize));
  std::memcpy(out.newDigest.data(), identity + offsetof(PayloadIdentity, newDigest), kDigest128Size);
  if (out.oldSize >= kMaxPosition || out.newSize >= kMaxPosition ||
      !readStream(identity + offsetof(PayloadIdentity, commands), out.commands) ||
      !readStream(identity + offsetof(PayloadIdentity, data), out.data)) {
    return false;
  }

  // The parts must fill the payload exactly (each length is below 2^63, the
  // overhead small: the sum can't overflow 64 bits).
  uint64_t streams = payloadLength - kPayload11Overhead;
  if (out.commands.storedLength > streams || out.data.storedLength != streams - out.commands.storedLength) {
    return false;
  }
  out.commands.begin = kHeaderSize + kIdentitySize;
  out.data.begin = out.commands.begin + out.commands.storedLength;
  out.digestOffset = payloadLength - kTrailerSize - kDigest128Size;
  return true;
}

}  // namespace selfpatch
