// The prediction of CMD_CODE_ADD on hand-assembled x86-64 and x86 code:
// which fields the scan finds, what each becomes, and what it leaves alone
// (fields cut by the range's end, targets or callers outside the map).
#include "engine/code_prediction.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace selfpatch::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Caller code at 0x1000 moved by +0x10, callees at 0x2000 by +0x40, data at
// 0x3000 by -0x20; nothing else is mapped.
ShiftMap makeMap(bool x86_64) {
  ShiftMap map;
  EXPECT_TRUE(map.reset(3, x86_64));
  map.set(0, {0x1000, 0x100, 0x10});
  map.set(1, {0x2000, 0x100, 0x40});
  map.set(2, {0x3000, 0x100, static_cast<uint32_t>(-0x20)});
  return map;
}

// Code assembled at an OLD address: each field given by what it aims at.
class Code {
 public:
  explicit Code(uint64_t address) : address_(address) {}
  // Opcode bytes, then a rel32 field aiming at target (relative to the
  // field's end).
  Code& relative(const Bytes& opcode, uint64_t target) {
    bytes_.insert(bytes_.end(), opcode.begin(), opcode.end());
    return word(static_cast<uint32_t>(target - (address_ + bytes_.size() + 4)));
  }
  Code& absolute(const Bytes& opcode, uint32_t value) {
    bytes_.insert(bytes_.end(), opcode.begin(), opcode.end());
    return word(value);
  }
  Code& raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Code& word(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  uint64_t address_;
  Bytes bytes_;
};

Bytes predicted(Bytes bytes, uint64_t address, const ShiftMap& map, uint32_t* changed = nullptr,
                CodeForm form = CodeForm::kInstructions, uint64_t base = 0) {
  uint32_t n = predictCode(bytes.data(), static_cast<uint32_t>(bytes.size()), {&map, address, form, base});
  if (changed) *changed = n;
  return bytes;
}

TEST(CodePredictionTest, X86_64FieldsTakeTheShiftOfTheirTargetLessTheCallers) {
  const ShiftMap map = makeMap(true);
  // Every field kind, in OLD, and the same code as NEW holds it once the
  // caller moved by 0x10 and its targets as the map says.
  auto assemble = [](uint64_t at, int64_t callee, int64_t data, int64_t caller) {
    return Code(at + caller)
        .relative({0xE8}, 0x2010 + callee)               // call
        .relative({0x0F, 0x85}, 0x3000 + data)           // jne
        .relative({0x48, 0x8D, 0x05}, 0x2000 + callee)   // lea rax, [rip + x]
        .relative({0xE9}, 0x5000)                        // jmp outside the map
        .relative({0xF2, 0x0F, 0x10, 0x05}, 0x30F0 + data)  // movsd xmm0, [rip + x]
        .relative({0x8B, 0x0D}, 0x1080 + caller)          // mov ecx, [rip + x], beside the caller
        .raw({0x90, 0xC3})
        .bytes();
  };
  const Bytes before = assemble(0x1000, 0, 0, 0);
  Bytes after = assemble(0x1000, 0x40, -0x20, 0x10);
  // The jump out of the map keeps its displacement.
  std::copy(before.begin() + 18, before.begin() + 23, after.begin() + 18);
  uint32_t changed = 0;
  EXPECT_EQ(predicted(before, 0x1000, map, &changed), after);
  EXPECT_EQ(changed, 4u);  // the mov beside the caller moved with it: unchanged
}

TEST(CodePredictionTest, X86AddressesAreAbsolute) {
  const ShiftMap map = makeMap(false);
  const Bytes before = Code(0x1000)
                           .relative({0xE8}, 0x2000)
                           .absolute({0x8B, 0x0D}, 0x3004)        // mov ecx, [0x3004]
                           .absolute({0xC7, 0x05}, 0x2008)        // mov dword [0x2008], imm32
                           .raw({0x01, 0x00, 0x00, 0x00})
                           .absolute({0xA1}, 0x3000)              // mov eax, [moffs]: not scanned
                           .bytes();
  const Bytes after = Code(0x1010)
                          .relative({0xE8}, 0x2040)
                          .absolute({0x8B, 0x0D}, 0x2FE4)
                          .absolute({0xC7, 0x05}, 0x2048)
                          .raw({0x01, 0x00, 0x00, 0x00})
                          .absolute({0xA1}, 0x3000)
                          .bytes();
  EXPECT_EQ(predicted(before, 0x1000, map), after);
}

TEST(CodePredictionTest, LeavesWhatTheMapCannotPredict) {
  const ShiftMap map = makeMap(true);
  const Bytes call = Code(0x10F0).relative({0xE8}, 0x2000).bytes();
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t address;
  };
  const Case cases[] = {
      // A field cut by the range's end: its opcode is there, not all of it.
      {"field past the end", Bytes(call.begin(), call.end() - 1), 0x10F0},
      {"field of one byte", {0xE8, 0x00}, 0x10F0},
      // The range's first byte inside a field: the scan starts at it.
      {"range starts in a field", Bytes(call.begin() + 1, call.end()), 0x10F1},
      // The caller's address is not in the map.
      {"caller outside", Code(0x9000).relative({0xE8}, 0x2000).bytes(), 0x9000},
      // The target is not: the range's end is outside it.
      {"target at a range's end", Code(0x1000).relative({0xE8}, 0x2100).bytes(), 0x1000},
      {"target below every range", Code(0x1000).relative({0xE8}, 0x10).bytes(), 0x1000},
      {"no fields", {0x90, 0x90, 0x48, 0x89, 0xC3, 0xC3}, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(predicted(c.bytes, c.address, map), c.bytes);
  }
  // An empty map predicts nothing.
  EXPECT_EQ(predicted(call, 0x10F0, ShiftMap()), call);
}

TEST(CodePredictionTest, NegativeDisplacementsAndShifts) {
  // A call back to a callee that moved down by 0x100: the displacement is
  // sign-extended to find the target, and the shift taken mod 2^32.
  ShiftMap map;
  ASSERT_TRUE(map.reset(2, true));
  map.set(0, {0x8000, 0x1000, static_cast<uint32_t>(-0x100)});
  map.set(1, {0x10000, 0x1000, 0});
  const Bytes before = Code(0x10000).relative({0xE8}, 0x8800).bytes();
  const Bytes after = Code(0x10000).relative({0xE8}, 0x8700).bytes();
  EXPECT_EQ(predicted(before, 0x10000, map), after);
}

// A lookup that starts from a hint finds what the plain lookup finds,
// whatever the hint (the ranges either side, far away, past the end), with
// gaps between ranges, ranges that touch and addresses off either end.
TEST(ShiftMapTest, AHintedLookupFindsWhatThePlainOneFinds) {
  std::mt19937_64 random(7);
  ShiftMap map;
  const uint32_t count = 300;
  ASSERT_TRUE(map.reset(count, true));
  uint64_t start = 0x400000;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = 1 + static_cast<uint32_t>(random() % 64);
    map.set(i, {start, length, static_cast<uint32_t>(random())});
    start += length + (random() % 3 == 0 ? 0 : random() % 32);
  }
  for (int k = 0; k < 20000; ++k) {
    const uint64_t address = 0x400000 - 40 + random() % (start - 0x400000 + 80);
    uint32_t expected = 0, shift = 0;
    const bool found = map.find(address, expected);
    for (uint32_t hint : {0u, static_cast<uint32_t>(random() % count), count - 1, count, count + 5}) {
      uint32_t at = hint;
      ASSERT_EQ(map.find(address, shift, at), found) << std::hex << address << " hint " << std::dec << hint;
      if (found) {
        EXPECT_EQ(shift, expected);
        ASSERT_LT(at, count);
        // The hint now names the range that holds address: from there it is found at once.
        uint32_t again = at, shiftAgain = 0;
        EXPECT_TRUE(map.find(address, shiftAgain, again) && again == at && shiftAgain == expected);
      }
    }
  }
}

}  // namespace
}  // namespace selfpatch::testing
