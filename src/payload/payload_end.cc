#include "payload/payload_end.h"

#include "payload/byte_order.h"

namespace selfpatch {

namespace {

using Origin = platform::FileStream::Origin;

// Reads n bytes at offset; false when the file holds fewer.
bool readAt(platform::FileStream& file, int64_t offset, uint8_t* out, size_t n) {
  return file.seek(offset, Origin::kStart) && file.read(out, n) == n;
}

// PE layout: the DOS header's e_lfanew (at 0x3C) leads to "PE\0\0", the
// 20-byte file header, then the optional header (magic 0x10B for PE32,
// 0x20B for PE32+), whose data directories (8 bytes each: offset, size)
// follow its fixed part; the fifth is the certificate table, whose offset is
// a file offset.
constexpr int64_t kLfanewAt = 0x3C;
constexpr uint16_t kPe32 = 0x10B, kPe32Plus = 0x20B;
constexpr uint32_t kSecurityDirectory = 4;

}  // namespace

int64_t findPayloadEnd(platform::FileStream& file) {
  const int64_t size = file.size();
  uint8_t dos[2], lfanew[4], signature[4], magic[2];
  if (!readAt(file, 0, dos, 2) || dos[0] != 'M' || dos[1] != 'Z' || !readAt(file, kLfanewAt, lfanew, 4)) {
    return size;
  }
  const int64_t pe = loadU32(lfanew);
  const int64_t optional = pe + 4 + 20;
  if (!readAt(file, pe, signature, 4) || loadU32(signature) != 0x00004550 ||
      !readAt(file, optional, magic, 2)) {
    return size;
  }
  uint16_t kind = static_cast<uint16_t>(loadLittleEndian(magic, 2));
  if (kind != kPe32 && kind != kPe32Plus) return size;
  // NumberOfRvaAndSizes ends the fixed part; the directories follow.
  const int64_t countAt = optional + (kind == kPe32 ? 92 : 108);
  uint8_t count[4], directory[8];
  if (!readAt(file, countAt, count, 4) || loadU32(count) <= kSecurityDirectory ||
      !readAt(file, countAt + 4 + 8 * kSecurityDirectory, directory, 8)) {
    return size;
  }
  const int64_t tableAt = loadU32(directory), tableSize = loadU32(directory + 4);
  if (tableSize == 0 || tableAt <= optional || tableAt + tableSize != size) return size;
  return tableAt;
}

}  // namespace selfpatch
