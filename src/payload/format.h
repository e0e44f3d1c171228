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

}  // namespace selfpatch
