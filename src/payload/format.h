// The payload format: everything a patch carries after the applier's image.
//
//   payload offset 0            PayloadHeader (16 bytes)
//   payload offset 16           command stream, ended by CMD_END
//   payloadLength - 8           PayloadTrailer (8 bytes, the last bytes of the file)
//
// All integers are little-endian and unsigned; offsets, lengths, counts and
// sizes are 64-bit and stay below 2^63 (they are used as signed file positions).
#pragma once

#include <cstdint>

namespace selfpatch {

inline constexpr uint32_t kPayloadMagic = 0x00535033;       // stored as 33 50 53 00 ("3PS\0")
inline constexpr uint32_t kMaxSupportedVersion = 0x010000;  // 1.0.0, packed
inline constexpr uint64_t kHeaderSize = 16;
inline constexpr uint64_t kTrailerSize = 8;
inline constexpr uint32_t kMaxLiteral = 65536;  // two-byte length field 0xFFFF, plus one

// Command bytes. 0x10 to 0x1F are all CMD_WRITE (the low four bits select
// its form); every other value not listed here is undefined.
inline constexpr uint8_t CMD_END = 0x00;
inline constexpr uint8_t CMD_VERIFY = 0x01;
inline constexpr uint8_t CMD_MOVE = 0x02;
inline constexpr uint8_t CMD_FILL = 0x03;
inline constexpr uint8_t CMD_RESIZE = 0x04;
inline constexpr uint8_t CMD_WRITE = 0x10;

// CMD_WRITE form bits.
inline constexpr uint8_t kWriteRelative = 0x08;       // offset counts from the current position
inline constexpr uint8_t kWriteOffsetWidthShift = 1;  // offset field: 1 << ((c >> 1) & 3) bytes
inline constexpr uint8_t kWriteLongLength = 0x01;     // length field: 2 bytes instead of 1

inline constexpr bool isWriteCommand(uint8_t c) { return (c & 0xF0) == CMD_WRITE; }
inline constexpr unsigned writeOffsetWidth(uint8_t c) { return 1u << ((c >> kWriteOffsetWidthShift) & 3); }
inline constexpr unsigned writeLengthWidth(uint8_t c) { return 1u << (c & kWriteLongLength); }

// The CMD_WRITE form with the narrowest fields that hold offset (taken as
// unsigned) and count (1 to kMaxLiteral).
inline constexpr uint8_t narrowestWriteCommand(bool relative, uint64_t offset, uint64_t count) {
  unsigned widthCode = offset <= 0xFF ? 0 : offset <= 0xFFFF ? 1 : offset <= 0xFFFFFFFF ? 2 : 3;
  return static_cast<uint8_t>(CMD_WRITE | (relative ? kWriteRelative : 0) |
                              (widthCode << kWriteOffsetWidthShift) | (count > 256 ? kWriteLongLength : 0));
}

// Body sizes of the fixed-size commands.
inline constexpr uint64_t kVerifyBodySize = 48;
inline constexpr uint64_t kMoveBodySize = 24;
inline constexpr uint64_t kFillBodySize = 17;
inline constexpr uint64_t kResizeBodySize = 8;

inline constexpr uint64_t kDigestSize = 32;  // SHA-256

#pragma pack(push, 1)
struct PayloadHeader {
  uint32_t magic;  // kPayloadMagic
  uint8_t versionMajor;
  uint8_t versionMinor;
  uint8_t versionPatch;
  uint8_t reserved;        // never read by the applier
  uint64_t trailerOffset;  // payloadLength - 8; never read by the applier
};

struct PayloadTrailer {
  uint64_t payloadLength;  // bytes from the payload's first byte to the end of the file
};

// Body of CMD_VERIFY: a region of the target and its SHA-256 once patched.
struct VerifyRecord {
  uint64_t offset;
  uint64_t length;
  uint8_t digest[kDigestSize];
};
#pragma pack(pop)

static_assert(sizeof(PayloadHeader) == kHeaderSize);
static_assert(sizeof(PayloadTrailer) == kTrailerSize);
static_assert(sizeof(VerifyRecord) == kVerifyBodySize);

inline constexpr uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch) {
  return (uint32_t{major} << 16) | (uint32_t{minor} << 8) | patch;
}

// The smallest well-formed payload: header, a lone CMD_END, trailer.
inline constexpr uint64_t kMinPayloadLength = kHeaderSize + 1 + kTrailerSize;

// ---------------------------------------------------------------------------
// Format 1.1.0: a payload that names the file it updates and the file it
// makes, and carries a digest of its own bytes.
//
//   payload offset 0                 PayloadHeader, version 1.1.0; reserved 0,
//                                    trailerOffset = payloadLength - 8 (both checked)
//   16                               PayloadIdentity (kIdentitySize bytes)
//   16 + kIdentitySize               command stream (commands.storedLength bytes)
//   ... + commands.storedLength      data stream (data.storedLength bytes)
//   payloadLength - 24               payload digest (16 bytes): the digest of
//                                    payload bytes [0, payloadLength - 24)
//   payloadLength - 8                PayloadTrailer
//
// The sizes must add up exactly: payloadLength = 16 + kIdentitySize +
// commands.storedLength + data.storedLength + 16 + 8; anything else is a
// damaged payload. The identity's first byte, kIdentityTag, is no command of
// format 1.0: an applier that took the payload for 1.0 (a damaged version
// byte) stops at it before touching the target.
//
// Streams. The command stream holds commands; the bytes a write carries come
// from the data stream, in command order. Each stream is stored as its codec
// says; the lengths of the stored and of the decoded bytes are both given,
// and both must be met exactly: a decoded stream that ends early, or has bytes
// left over after CMD_END, is damaged.
//
// Commands of format 1.1 (the decoded command stream):
//   0x00        CMD_END      ends the stream
//   0x02        CMD_MOVE     as in 1.0
//   0x03        CMD_FILL     as in 1.0
//   0x04        CMD_RESIZE   as in 1.0
//   0x10-0x1F   CMD_WRITE    offset and length fields as in 1.0; the count
//                            bytes come from the data stream
//   0x20-0x2F   CMD_ADD      the same form bits as CMD_WRITE; the count bytes
//                            from the data stream are added (mod 256) to the
//                            bytes the target holds at the destination (bytes
//                            past the end of the file count as zero)
//   any other   undefined (CMD_VERIFY included: the identity replaces it)
// The commands begin with the target's position at 0. Every operation
// leaves the position as in format 1.0; CMD_ADD leaves it like CMD_WRITE,
// just past its bytes.
//
// Digests are XXH3-128 (kDigestXxh3_128), stored in its canonical
// (big-endian) byte order.
// ---------------------------------------------------------------------------

inline constexpr uint32_t kVersion11 = 0x010100;  // 1.1.0, packed

inline constexpr uint8_t kIdentityTag = 0xB1;
inline constexpr uint8_t kDigestXxh3_128 = 1;
inline constexpr uint64_t kDigest128Size = 16;

// Stream codecs. Values not listed are refused as a damaged payload.
inline constexpr uint8_t kCodecStored = 0;  // the bytes as they are

inline constexpr uint8_t CMD_ADD = 0x20;
inline constexpr bool isAddCommand(uint8_t c) { return (c & 0xF0) == CMD_ADD; }

#pragma pack(push, 1)
// How one stream of a 1.1 payload is stored.
struct StreamDescriptor {
  uint8_t codec;           // kCodecStored or a compression codec
  uint8_t reserved[7];     // zero
  uint64_t storedLength;   // bytes in the payload
  uint64_t decodedLength;  // bytes once decoded
};

// Payload offset 16 of a 1.1 payload.
struct PayloadIdentity {
  uint8_t tag;              // kIdentityTag
  uint8_t digestAlgorithm;  // kDigestXxh3_128
  uint8_t reserved[2];      // zero
  uint32_t identitySize;    // kIdentitySize: the size of this record
  uint64_t oldSize;         // the file the patch updates
  uint8_t oldDigest[kDigest128Size];
  uint64_t newSize;  // the file the patch makes
  uint8_t newDigest[kDigest128Size];
  StreamDescriptor commands;
  StreamDescriptor data;
};
#pragma pack(pop)

inline constexpr uint64_t kIdentitySize = 104;
static_assert(sizeof(StreamDescriptor) == 24);
static_assert(sizeof(PayloadIdentity) == kIdentitySize);

// Bytes of a 1.1 payload besides its two streams.
inline constexpr uint64_t kPayload11Overhead = kHeaderSize + kIdentitySize + kDigest128Size + kTrailerSize;

}  // namespace selfpatch
