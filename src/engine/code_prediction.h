// The prediction behind CMD_CODE_ADD: x86 and x86-64 code that moved keeps
// its instructions, but every relative branch and RIP-relative operand to
// code or data that moved by a different amount changes its displacement;
// so do the addresses in the tables beside the code (relocations, symbols,
// pointers, unwind tables). The shift map (CMD_SHIFT_MAP) says where OLD's
// virtual addresses went in NEW; before the add's bytes are added, the
// fields found in the target's bytes get the value they have if what they
// point from and to moved as the map says. The add then carries only what
// the map got wrong.
//
// Four forms, each a deterministic scan of the add's range (the same for
// the creator and the applier), everything mod 2^32 (mod 2^64 for 8-byte
// pointers):
//   kPointers      every word aligned (in OLD's addresses) to its width,
//                  8 bytes for x86-64, 4 for x86, is an address x: it
//                  becomes x + shift(x) when the map holds x.
//   kSelfRelative  every 4-byte word v aligned to 4 at OLD address a aims
//                  at a + v: v becomes v + shift(a + v) - shift(a) (unwind
//                  tables' pc-relative addresses).
//   kBaseRelative  the same with a + v and shift(a) replaced by base + v and
//                  shift(base), base given by the command (addresses
//                  relative to a table's start or to the image base).
//   kInstructions  machine code: from the range's first byte, greedily,
//   E8 / E9 rel32                          call, jmp
//   0F 80..8F rel32                        conditional jumps
//   0F op ModRM disp32, op in a set of     SSE moves and arithmetic,
//     common two-byte opcodes              movzx, movsx
//   op ModRM disp32, op in a set of        mov, lea, cmp, add, test, ...
//     common one-byte opcodes
// where the ModRM byte has mod 00 and r/m 101: in 64-bit code a
// RIP-relative displacement, in 32-bit code an absolute address. Only
// fields wholly inside the range count; after a field the scan goes on past
// it. A relative field d at OLD address a (its end: a + 4) aims at
// t = a + 4 + d; when the map holds both a and t, d becomes
// d + shift(t) - shift(a). An absolute field x becomes x + shift(x) when the
// map holds x. For each form, the map must hold every address it uses, or
// the word stays as it is.
#pragma once

#include <cstdint>
#include <memory>

namespace selfpatch {

struct ShiftRange {
  uint64_t start;   // OLD's virtual address
  uint32_t length;  // at least 1
  uint32_t shift;   // NEW's address - OLD's, mod 2^32
};

class ShiftMap {
 public:
  // Makes room for count ranges (the old ones are dropped); false when it
  // can't be allocated.
  bool reset(uint32_t count, bool x86_64);
  // Range i, set in increasing order of start, not overlapping. Drops the
  // index until index() builds it again.
  void set(uint32_t i, const ShiftRange& range) {
    ranges_[i] = range;
    bucketCount_ = 0;
  }
  // Builds the index that narrows a lookup to the ranges near its address,
  // once every range is set. Without it (or when it can't be allocated,
  // kMaxIndexBytes at most) a lookup searches the whole map: the same
  // results, slower.
  void index();
  static constexpr uint32_t kMaxIndexBytes = 64 * 1024;

  uint32_t size() const { return count_; }
  bool x86_64() const { return x86_64_; }
  bool empty() const { return count_ == 0; }
  // The shift of address, false when no range holds it.
  bool find(uint64_t address, uint32_t& shift) const;
  // The same for addresses that mostly rise or stay near each other (a
  // scan's own addresses, its short jumps): hint is a range index, tried
  // with the one after it before the whole map is searched, and becomes the
  // index of the range that holds address.
  bool find(uint64_t address, uint32_t& shift, uint32_t& hint) const;

 private:
  std::unique_ptr<ShiftRange[]> ranges_;
  uint32_t count_ = 0;
  bool x86_64_ = false;
  // The index: the span from the first range's start to the last one's in
  // bucketCount_ buckets of 2^bucketShift_ addresses; buckets_[b] is the
  // last range that starts at or below bucket b's first address, and
  // buckets_[bucketCount_] the last range. No index when bucketCount_ is 0.
  std::unique_ptr<uint32_t[]> buckets_;
  uint32_t bucketCount_ = 0;
  unsigned bucketShift_ = 0;
  // The index of the last range that starts at or below address, count_ when none does.
  uint32_t rangeBelow(uint64_t address) const;
  // Whether range i exists and holds address.
  bool holds(uint32_t i, uint64_t address) const;
};

enum class CodeForm : uint8_t { kInstructions = 0, kPointers = 1, kSelfRelative = 2, kBaseRelative = 3 };

// What one CMD_CODE_ADD predicts its bytes from.
struct CodePrediction {
  const ShiftMap* map = nullptr;
  uint64_t oldAddress = 0;  // OLD's virtual address of its first byte
  CodeForm form = CodeForm::kInstructions;
  uint64_t base = 0;  // kBaseRelative
};

// Rewrites the fields found in bytes [0, count) as the prediction says.
// Returns the number of fields changed.
uint32_t predictCode(uint8_t* bytes, uint32_t count, const CodePrediction& prediction);

}  // namespace selfpatch
