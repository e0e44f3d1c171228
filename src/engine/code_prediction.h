// The prediction behind CMD_CODE_ADD: x86 and x86-64 code that moved keeps
// its instructions, but every relative branch and RIP-relative operand to
// code or data that moved by a different amount changes its displacement.
// The shift map (CMD_SHIFT_MAP) says where OLD's virtual addresses went in
// NEW; before the add's bytes are added, the fields found in the target's
// bytes get the displacement they have if caller and callee moved as the map
// says. The add then carries only what the map got wrong.
//
// The scan is the same for the creator and the applier, and deterministic:
// from the range's first byte, greedily,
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
// map holds x. Everything is mod 2^32.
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
  // Range i, set in increasing order of start, not overlapping.
  void set(uint32_t i, const ShiftRange& range) { ranges_[i] = range; }

  uint32_t size() const { return count_; }
  bool x86_64() const { return x86_64_; }
  bool empty() const { return count_ == 0; }
  // The shift of address, false when no range holds it.
  bool find(uint64_t address, uint32_t& shift) const;

 private:
  std::unique_ptr<ShiftRange[]> ranges_;
  uint32_t count_ = 0;
  bool x86_64_ = false;
};

// Rewrites the fields found in bytes [0, count), whose first byte was at
// OLD's virtual address oldAddress, as the map predicts. Returns the
// number of fields changed.
uint32_t predictCode(uint8_t* bytes, uint32_t count, uint64_t oldAddress, const ShiftMap& map);

}  // namespace selfpatch
