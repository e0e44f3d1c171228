#include "engine/code_prediction.h"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <new>

#include "payload/byte_order.h"

namespace selfpatch {

namespace {

// Opcodes followed by a ModRM byte whose memory operand may be a disp32:
// bit (op & 7) of byte op >> 3.
constexpr uint8_t bit(uint8_t op) { return static_cast<uint8_t>(1u << (op & 7)); }

struct OpcodeSet {
  uint8_t bits[32] = {};
  constexpr OpcodeSet(std::initializer_list<uint8_t> ops) {
    for (uint8_t op : ops) bits[op >> 3] |= bit(op);
  }
  constexpr bool has(uint8_t op) const { return (bits[op >> 3] & bit(op)) != 0; }
};

// mov, lea, movsxd, the arithmetic and compare forms, test, and the
// immediate groups (whose displacement then ends before the immediate:
// the target found is off by its size, which rarely leaves its range).
constexpr OpcodeSet kOneByte = {0x01, 0x03, 0x09, 0x0B, 0x21, 0x23, 0x29, 0x2B, 0x31, 0x33, 0x38, 0x39,
                                0x3A, 0x3B, 0x63, 0x80, 0x81, 0x83, 0x84, 0x85, 0x88, 0x89, 0x8A, 0x8B,
                                0x8D, 0xC6, 0xC7, 0xF6, 0xF7, 0xFF};
// After 0F: SSE moves and arithmetic, movzx, movsx.
constexpr OpcodeSet kTwoByte = {0x10, 0x11, 0x28, 0x29, 0x2E, 0x2F, 0x54, 0x57, 0x58,
                                0x59, 0x5C, 0x5E, 0x6F, 0x7F, 0xB6, 0xB7, 0xBE, 0xBF};

bool memoryDisp32(uint8_t modrm) { return (modrm & 0xC7) == 0x05; }

constexpr uint64_t kEveryByte = 0x0101010101010101;

// The high bit of each byte of x that is not 0, the rest clear.
constexpr uint64_t nonZeroBytes(uint64_t x) {
  return (((x & (0x7F * kEveryByte)) + 0x7F * kEveryByte) | x) & (0x80 * kEveryByte);
}

// The high bit of each of the 8 bytes from bytes[0] on that may start a
// field, the rest clear (reads bytes [0, 9)): a field starts with E8, E9 or
// 0F, or its second byte is a ModRM with a disp32.
uint64_t fieldStarts(const uint8_t* bytes) {
  const uint64_t ops = loadU64(bytes), modrms = loadU64(bytes + 1);
  const uint64_t none = nonZeroBytes((ops | kEveryByte) ^ (0xE9 * kEveryByte)) &
                        nonZeroBytes(ops ^ (0x0F * kEveryByte)) &
                        nonZeroBytes((modrms & (0xC7 * kEveryByte)) ^ (0x05 * kEveryByte));
  return ~none & (0x80 * kEveryByte);
}

// The offset of the field of the instruction at bytes[0], 0 when none
// starts there (reads bytes [0, 3)); isRelative false for an absolute
// address.
uint32_t fieldAt(const uint8_t* bytes, bool wide, bool& isRelative) {
  const uint8_t op = bytes[0];
  isRelative = true;
  if (op == 0xE8 || op == 0xE9) return 1;
  if (op == 0x0F && (bytes[1] & 0xF0) == 0x80) return 2;
  isRelative = wide;
  if (op == 0x0F && kTwoByte.has(bytes[1]) && memoryDisp32(bytes[2])) return 3;
  if (kOneByte.has(op) && memoryDisp32(bytes[1])) return 2;
  return 0;
}

}  // namespace

bool ShiftMap::reset(uint32_t count, bool x86_64) {
  ranges_.reset();
  buckets_.reset();
  bucketCount_ = 0;
  count_ = 0;
  x86_64_ = x86_64;
  if (count == 0) return true;
  ranges_.reset(new (std::nothrow) ShiftRange[count]);
  if (!ranges_) return false;
  count_ = count;
  return true;
}

void ShiftMap::index() {
  buckets_.reset();
  bucketCount_ = 0;
  // A few ranges are searched as fast without.
  if (count_ < 16) return;
  // About two buckets per range: most hold one or two starts, and a sparse
  // span only makes the buckets wider.
  const uint64_t wanted = std::min<uint64_t>(2 * uint64_t{count_}, kMaxIndexBytes / sizeof(uint32_t) - 1);
  const uint64_t first = ranges_[0].start, span = ranges_[count_ - 1].start - first;
  unsigned shift = 0;
  while ((span >> shift) >= wanted) ++shift;
  const uint32_t count = static_cast<uint32_t>(span >> shift) + 1;
  buckets_.reset(new (std::nothrow) uint32_t[count + 1]);
  if (!buckets_) return;
  uint32_t below = 0;
  for (uint32_t b = 0; b < count; ++b) {
    const uint64_t address = first + (uint64_t{b} << shift);
    while (below + 1 < count_ && ranges_[below + 1].start <= address) ++below;
    buckets_[b] = below;
  }
  buckets_[count] = count_ - 1;
  bucketShift_ = shift;
  bucketCount_ = count;
}

uint32_t ShiftMap::rangeBelow(uint64_t address) const {
  if (count_ == 0 || address < ranges_[0].start) return count_;
  // The answer is in [low, high): ranges_[low] starts at or below address.
  uint32_t low = 0, high = count_;
  if (bucketCount_ != 0) {
    const uint64_t b = (address - ranges_[0].start) >> bucketShift_;
    if (b >= bucketCount_) return count_ - 1;
    low = buckets_[b];
    high = buckets_[b + 1] + 1;
  }
  while (high - low > 1) {
    const uint32_t mid = low + (high - low) / 2;
    if (ranges_[mid].start <= address) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

bool ShiftMap::find(uint64_t address, uint32_t& shift) const {
  uint32_t hint = count_;
  return find(address, shift, hint);
}

bool ShiftMap::holds(uint32_t i, uint64_t address) const {
  return i < count_ && address >= ranges_[i].start && address - ranges_[i].start < ranges_[i].length;
}

bool ShiftMap::find(uint64_t address, uint32_t& shift, uint32_t& hint) const {
  // Ranges don't overlap: one that holds address is the only one, whatever
  // the hint.
  uint32_t i = hint;
  if (!holds(i, address) && !holds(++i, address) && !holds(i = rangeBelow(address), address)) return false;
  hint = i;
  shift = ranges_[i].shift;
  return true;
}

namespace {

void store(uint8_t* at, uint64_t value, unsigned width) {
  for (unsigned k = 0; k < width; ++k) at[k] = static_cast<uint8_t>(value >> (8 * k));
}

uint64_t signExtended(uint32_t value) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value))); }

// A relative field at from, aiming at target: value + shift(target) -
// shift(from), when the map holds both; hint as ShiftMap::find's, for from
// (the target is sought from there too).
bool relative(const ShiftMap& map, uint64_t from, uint64_t target, uint32_t& value, uint32_t& hint) {
  uint32_t to, at;
  if (!map.find(from, at, hint)) return false;
  uint32_t near = hint;
  if (!map.find(target, to, near)) return false;
  value += to - at;
  return true;
}

uint32_t predictInstructions(uint8_t* bytes, uint32_t count, uint64_t oldAddress, const ShiftMap& map) {
  uint32_t changed = 0;
  const bool wide = map.x86_64();
  // The range that held the last field's address: the next one's is most
  // often there too, and so is a short jump's target.
  uint32_t hint = map.size();
  // Greedily: the scan takes 8 bytes at a time from block and tries, in
  // order, those that may start a field and are past the last field found
  // (which ends at i); the last bytes are all tried.
  for (uint32_t block = 0, i = 0;; block = std::max(i, block + 8)) {
    const bool whole = count - block >= 9;
    for (uint64_t starts = whole ? fieldStarts(bytes + block) : 0x80 * kEveryByte; starts != 0;
         starts &= starts - 1) {
      const uint32_t start = block + static_cast<uint32_t>(std::countr_zero(starts)) / 8;
      if (start < i) continue;
      if (count - start < 5) return changed;
      bool isRelative;
      const uint32_t offset = fieldAt(bytes + start, wide, isRelative);
      if (offset == 0 || count - start - offset < 4) continue;
      const uint32_t field = start + offset;
      i = field + 4;
      uint8_t* at = bytes + field;
      const uint32_t value = loadU32(at);
      uint32_t predicted = value, shift;
      if (isRelative) {
        // The displacement counts from the field's end.
        const uint64_t from = oldAddress + field;
        relative(map, from, from + 4 + signExtended(value), predicted, hint);
      } else if (map.find(value, shift)) {
        predicted = value + shift;
      }
      if (predicted != value) {
        store(at, predicted, 4);
        ++changed;
      }
    }
    if (!whole) return changed;
  }
}

}  // namespace

uint32_t predictCode(uint8_t* bytes, uint32_t count, const CodePrediction& p) {
  const ShiftMap& map = *p.map;
  if (p.form == CodeForm::kInstructions) return predictInstructions(bytes, count, p.oldAddress, map);
  const unsigned width = p.form == CodeForm::kPointers && map.x86_64() ? 8 : 4;
  uint32_t changed = 0;
  uint32_t hint = map.size();
  for (uint32_t i = static_cast<uint32_t>((0 - p.oldAddress) & (width - 1)); i < count && count - i >= width;
       i += width) {
    const uint64_t address = p.oldAddress + i;
    const uint64_t value = loadLittleEndian(bytes + i, width);
    uint64_t predicted = value;
    uint32_t word = static_cast<uint32_t>(value), shift;
    if (p.form == CodeForm::kPointers) {
      if (map.find(value, shift)) predicted = width == 8 ? value + signExtended(shift) : uint32_t(value + shift);
    } else if (const uint64_t from = p.form == CodeForm::kSelfRelative ? address : p.base;
               relative(map, from, from + signExtended(word), word, hint)) {
      predicted = word;
    }
    if (predicted != value) {
      store(bytes + i, predicted, width);
      ++changed;
    }
  }
  return changed;
}

}  // namespace selfpatch
