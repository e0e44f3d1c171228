// The payload format: everything a patch carries after the applier's image.
//
//   payload offset 0            PayloadHeader (16 bytes)
//   payload offset 16           command stream, ended by CMD_END
//   payloadLength - 8           PayloadTrailer (8 bytes, the last bytes of the file)
//
// All integers are little-endian and unsigned; offsets, lengths, counts and
// sizes are 64-bit and stay below 2^63 (they are used as signed file positions).
#pragma once

#include <cstddef>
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
//   payload offset 0   PayloadHeader, version 1.1.0; reserved 0,
//                      trailerOffset = payloadLength - 8 (both checked)
//   16                 the identity, 40 to 99 bytes:
//                        kIdentityTag (1 byte)
//                        digest algorithm, kDigestXxh3_128 (1 byte)
//                        OLD's size (varint), OLD's digest (16 bytes)
//                        NEW's size (varint), NEW's digest (16 bytes)
//                        stream codecs (1 byte): the command stream's codec
//                          in the low four bits, the data stream's in the
//                          high four (bit 3 set: kCompactCommands, below)
//                        the command stream's stored length (varint)
//                        the command stream's decoded length (varint)
//                        the data stream's decoded length (varint)
//                        (kSplitAdds: the add stream's codec and lengths)
//   16 + identity      command stream (its stored length in bytes)
//   ...                (kSplitAdds: the add stream, its stored length)
//   ...                data stream: every byte up to the payload digest
//   payloadLength - 24 payload digest (16 bytes): the digest of payload
//                      bytes [0, payloadLength - 24)
//   payloadLength - 8  PayloadTrailer
//
// A varint is LEB128: seven bits a byte, lowest first, the high bit set on
// every byte but the last; at most 9 bytes, minimal (no 0x80 0x00 tail), and
// the value below 2^63. The data stream's stored length is what remains
// between the command stream and the payload digest; anything that doesn't
// fit (a command stream running into the digest) is a damaged payload. The
// identity's first byte, kIdentityTag, is no command of format 1.0: an
// applier that took the payload for 1.0 (a damaged version byte) stops at it
// before touching the target.
//
// Streams. The command stream holds commands; the bytes a write or add
// carries come from the data stream, in command order. Each stream is stored
// as its codec says, and must decode to exactly its decoded length: a decoded
// stream that ends early, or has bytes left over after CMD_END, is damaged.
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
// LZMA2 (as in the xz format, without its container): one property byte that
// gives the dictionary size the way an xz filter header does (value v <= 40:
// (2 | (v & 1)) << (v / 2 + 11) bytes), then the LZMA2 chunks up to and
// including the end marker, the last stored byte. The applier refuses a
// dictionary above kMaxLzma2Dictionary before allocating anything.
inline constexpr uint8_t kCodecLzma2 = 1;
// LZ4 blocks: the decoded stream cut into blocks of kLz4BlockSize bytes (the
// last one shorter, none empty), each stored as a u32 header and its bytes.
// The header's bit 31 (kLz4StoredBlock) set: the block's bytes as they are
// (the low bits equal to its decoded size); clear: an LZ4 block (the LZ4
// block format: sequences of literals and matches, the last one literals
// only) of that many bytes, at most kLz4BlockSize, that decodes to exactly
// the block's size. A match may reach back up to 65,535 bytes, into the
// blocks before it. Much larger than LZMA2 on most data, but it decodes at
// memory speed: the creator takes it for a large stream where it costs
// little in size.
inline constexpr uint8_t kCodecLz4 = 2;
inline constexpr size_t kLz4BlockSize = size_t{256} << 10;
inline constexpr size_t kLz4MaxStoredBlock = kLz4BlockSize;
inline constexpr size_t kLz4Window = size_t{64} << 10;  // how far back a match reaches, rounded up
inline constexpr size_t kLz4BlockHeaderSize = 4;
inline constexpr uint32_t kLz4StoredBlock = uint32_t{1} << 31;
// Each stream may hold a dictionary of up to kMaxLzma2Dictionary while the
// commands run, and all of them together (kCodecLzma2 and kCodecLzma; the
// other codecs hold none) up to kMaxDictionaryTotal: two streams of 2 MiB,
// or three that share it, keep the applier within its memory bound. A
// payload that asks for more is refused as damaged before any is allocated.
inline constexpr uint32_t kMaxLzma2Dictionary = uint32_t{1} << 21;  // 2 MiB
inline constexpr uint64_t kMaxDictionaryTotal = uint64_t{2} * kMaxLzma2Dictionary;  // 4 MiB

// ---------------------------------------------------------------------------
// Small payloads: the LZMA codec and the compact command encoding.
//
// kCodecLzma (3): LZMA without LZMA2's chunks, for a stream of a few KiB
// where LZMA2's framing (property byte, chunk header, end marker: 8 bytes)
// would be a good part of it. One property byte, (pb * 5 + lp) * 9 + lc
// (at most 224, as in the .lzma header; lc + lp at most 4, as liblzma
// requires), then the range coder's bytes
// without their first one, which is always zero. No end marker: the stream
// ends when it has decoded to its decoded length, and that must be exactly
// at its last stored byte. The dictionary is the decoded length rounded up
// to a power of two, at least 4 KiB and at most kMaxLzma2Dictionary (the
// encoder's matches reach no further back than that). A stream of decoded
// length 0 is never LZMA.
//
// kCompactCommands (bit 3 of the identity's codecs byte): the command stream
// holds the compact encoding below; its codec is the low three bits. The
// data stream's codec kDataInline (15, only with kCompactCommands) puts the
// bytes of each write and add right after the command in the command stream
// instead: there is no data stream (its decoded length 0, nothing stored).
// An applier that doesn't know the flag sees a codec of 8 or more and
// refuses the payload as damaged.
//
// The compact encoding keeps a cursor, its own and not the target's
// position: 0 at the start; after a move destination + length, after a fill,
// write, add or code add offset + count, unchanged after a resize or a shift
// map. Offsets are stored
// as zigzag varints relative to it (d >= 0 as 2d, d < 0 as -2d - 1) and
// every command it yields is absolute. Varints are the identity's (minimal,
// at most 9 bytes, below 2^63); every offset, sum and length must stay
// below 2^63.
//   0x00        end
//   0x02        move:   destination - cursor (zigzag), source - destination
//                       (zigzag), length (varint)
//   0x03        fill:   offset - cursor (zigzag), count (varint), value (1 byte)
//   0x04        resize: size (varint)
//   0x05        shift map: the body of CMD_SHIFT_MAP (below), as it is
//   0x10        write:  count - 1 (varint, count at most kMaxLiteral),
//                       offset - cursor (zigzag), the count bytes (inline,
//                       or from the data stream)
//   0x20        add:    as write; the bytes are added (mod 256)
//   0x30        code add: count - 1 (varint, count at most kMaxLiteral),
//                       offset - cursor (zigzag), then the varint(s) of
//                       CMD_CODE_ADD after its length field (form and
//                       address; a base), then the count bytes
//   0x40-0x7F   code add of 1 to 64 bytes (count - 1 in the low six bits):
//                       offset - cursor (zigzag), CMD_CODE_ADD's varint(s),
//                       the count bytes
//   0x80-0xBF   write of 1 to 64 bytes (count - 1 in the low six bits):
//                       offset - cursor (zigzag), the count bytes
//   0xC0-0xFF   add of 1 to 64 bytes, likewise
//   any other   undefined
// A shift map and a code add are checked as in the fixed-width encoding (a
// code add before any shift map is damaged); a code add comes out as the
// absolute CMD_CODE_ADD.
inline constexpr uint8_t kCodecLzma = 3;
inline constexpr uint8_t kCompactCommands = 0x08;
inline constexpr uint8_t kDataInline = 0x0F;
inline constexpr uint8_t kCodecMask = 0x07;  // the command stream's codec under kCompactCommands
inline constexpr uint8_t kMaxLzmaProperty = (4 * 5 + 4) * 9 + 8;  // pb 4, lp 4, lc 8
inline constexpr uint8_t CMD_COMPACT_WRITE = 0x10;
inline constexpr uint8_t CMD_COMPACT_ADD = 0x20;
inline constexpr uint8_t CMD_COMPACT_CODE_ADD = 0x30;
inline constexpr uint8_t CMD_COMPACT_SHORT_CODE_ADD = 0x40;
inline constexpr uint8_t CMD_COMPACT_SHORT_WRITE = 0x80;
inline constexpr uint8_t CMD_COMPACT_SHORT_ADD = 0xC0;
inline constexpr unsigned kCompactShortMax = 64;
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The add stream: the bytes of adds apart from those of writes.
//
// The differences an add carries (mostly zeros) and the literal bytes of
// writes (NEW's own, often already compressed) code best apart. With
// kSplitAdds (bit 3 of the data stream's codec, the identity's bit 7) the
// bytes of every CMD_ADD and CMD_CODE_ADD (either encoding) come from a third
// stream, the add stream, in command order; writes read the data stream as
// before. The data stream's codec is then the low three bits of its four
// (kDataInline, only with kCompactCommands, is no split: nothing is split
// when the data is inline). The identity goes on after the data stream's
// decoded length:
//   the add stream's codec (1 byte: kCodecStored, kCodecLzma2, kCodecLz4 or
//     kCodecLzma)
//   the add stream's stored length (varint)
//   the add stream's decoded length (varint)
// and the add stream's stored bytes lie between the command stream's and the
// data stream's (which still takes every byte up to the payload digest). An
// applier that doesn't know the flag sees a data codec of 8 or more and
// refuses the payload as damaged.
inline constexpr uint8_t kSplitAdds = 0x08;  // in the data stream's four bits
// ---------------------------------------------------------------------------

inline constexpr uint8_t CMD_ADD = 0x20;
inline constexpr bool isAddCommand(uint8_t c) { return (c & 0xF0) == CMD_ADD; }

// Adds over predicted machine code (engine/code_prediction.h).
//
//   0x05        CMD_SHIFT_MAP  flags (1 byte: kShiftMapX86_64 or 0), the
//                              number of ranges (varint, 1 to
//                              kMaxShiftRanges), then per range, in
//                              increasing address order: its start's
//                              distance from the previous range's end (from
//                              0 for the first; varint), its length (varint,
//                              1 to 2^32 - 1), and its shift's difference
//                              from the previous range's shift (from 0; a
//                              varint of the 32-bit difference, zigzag
//                              coded). A range maps OLD's virtual addresses
//                              [start, start + length) to NEW's, shifted by
//                              shift (mod 2^32). It replaces the map before it.
//   0x30-0x3F   CMD_CODE_ADD   the same form bits and fields as CMD_ADD, then a
//                              varint: the prediction's form (CodeForm) in its
//                              low two bits, above them OLD's virtual address
//                              of the add's first byte as its difference from
//                              the previous CMD_CODE_ADD's (from 0; zigzag
//                              coded); for the form kBaseRelative then its base
//                              as its difference from that address (a zigzag
//                              varint). The bytes the target holds at the
//                              destination have their branch and address
//                              fields predicted from the map before the data
//                              bytes are added to them. Damaged when no map
//                              came before it.
inline constexpr uint8_t CMD_SHIFT_MAP = 0x05;
inline constexpr uint8_t CMD_CODE_ADD = 0x30;
inline constexpr uint8_t kShiftMapX86_64 = 0x01;  // 64-bit code; else 32-bit x86
inline constexpr uint32_t kMaxShiftRanges = uint32_t{1} << 14;  // 16 bytes each: 256 KiB, + its index
inline constexpr bool isCodeAddCommand(uint8_t c) { return (c & 0xF0) == CMD_CODE_ADD; }

// Varints (LEB128) of the identity.
inline constexpr unsigned kMaxVarintSize = 9;  // 63 bits
// The identity's size: fixed bytes plus five varints of 1 to 9 bytes; with
// kSplitAdds the add stream's codec and two varints more.
inline constexpr uint64_t kIdentityFixedSize = 1 + 1 + kDigest128Size + kDigest128Size + 1;
inline constexpr uint64_t kMinIdentitySize = kIdentityFixedSize + 5;
inline constexpr uint64_t kMaxIdentitySize = kIdentityFixedSize + 1 + 7 * kMaxVarintSize;

// Bytes of a 1.1 payload besides its identity and streams.
inline constexpr uint64_t kPayload11Frame = kHeaderSize + kDigest128Size + kTrailerSize;
// The most bytes in front of the command stream: what an applier reads first.
inline constexpr uint64_t kMaxPayload11Front = kHeaderSize + kMaxIdentitySize;

}  // namespace selfpatch
