// The prediction of CMD_CODE_ADD on hand-assembled x86-64 and x86 code:
// which fields the scan finds, what each becomes, and what it leaves alone
// (fields cut by the range's end, targets or callers outside the map). Then
// the shift map's index and the scan's skipping against a reference that
// searches range by range and tries every byte, over maps of every shape
// and random code.
#include "engine/code_prediction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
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

// The map and the prediction as the header describes them, one step at a
// time: what the index and the scan's skipping must reproduce.
class Reference {
 public:
  Reference(const std::vector<ShiftRange>& ranges, bool x86_64) : ranges_(ranges), x86_64_(x86_64) {}

  bool find(uint64_t address, uint32_t& shift) const {
    for (const ShiftRange& r : ranges_) {
      if (address >= r.start && address - r.start < r.length) {
        shift = r.shift;
        return true;
      }
    }
    return false;
  }

  Bytes predicted(Bytes bytes, uint64_t address, CodeForm form, uint64_t base) const {
    const auto count = static_cast<uint32_t>(bytes.size());
    if (form == CodeForm::kInstructions) {
      for (uint32_t i = 0; i + 5 <= count;) {
        bool isRelative = true;
        const uint32_t field = fieldAt(bytes, i, isRelative);
        if (field == 0 || field + 4 > count) {
          ++i;
          continue;
        }
        const uint64_t value = load(bytes, field, 4);
        uint32_t from, to;
        if (isRelative && find(address + field, from) && find(address + field + 4 + extend(value), to)) {
          put(bytes, field, value + to - from, 4);
        } else if (!isRelative && find(value, to)) {
          put(bytes, field, value + to, 4);
        }
        i = field + 4;
      }
      return bytes;
    }
    const uint32_t width = form == CodeForm::kPointers && x86_64_ ? 8 : 4;
    for (uint64_t i = (0 - address) % width; i + width <= count; i += width) {
      const uint64_t value = load(bytes, i, width);
      const uint64_t from = form == CodeForm::kSelfRelative ? address + i : base;
      uint32_t shift, at;
      if (form == CodeForm::kPointers && find(value, shift)) {
        put(bytes, i, value + (width == 8 ? extend(shift) : shift), width);
      } else if (form != CodeForm::kPointers && find(from, at) && find(from + extend(value), shift)) {
        put(bytes, i, value + shift - at, width);
      }
    }
    return bytes;
  }

 private:
  static uint64_t extend(uint64_t value) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
  }
  static uint64_t load(const Bytes& bytes, uint64_t at, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t k = 0; k < width; ++k) value |= uint64_t{bytes[at + k]} << (8 * k);
    return value;
  }
  static void put(Bytes& bytes, uint64_t at, uint64_t value, uint32_t width) {
    for (uint32_t k = 0; k < width; ++k) bytes[at + k] = static_cast<uint8_t>(value >> (8 * k));
  }
  // The field's offset in bytes of an instruction at i, 0 when none.
  uint32_t fieldAt(const Bytes& b, uint32_t i, bool& isRelative) const {
    static const std::vector<uint8_t> oneByte = {0x01, 0x03, 0x09, 0x0B, 0x21, 0x23, 0x29, 0x2B, 0x31, 0x33,
                                                 0x38, 0x39, 0x3A, 0x3B, 0x63, 0x80, 0x81, 0x83, 0x84, 0x85,
                                                 0x88, 0x89, 0x8A, 0x8B, 0x8D, 0xC6, 0xC7, 0xF6, 0xF7, 0xFF};
    static const std::vector<uint8_t> twoByte = {0x10, 0x11, 0x28, 0x29, 0x2E, 0x2F, 0x54, 0x57, 0x58,
                                                 0x59, 0x5C, 0x5E, 0x6F, 0x7F, 0xB6, 0xB7, 0xBE, 0xBF};
    auto in = [](const std::vector<uint8_t>& set, uint8_t op) {
      return std::find(set.begin(), set.end(), op) != set.end();
    };
    auto disp32 = [](uint8_t modrm) { return (modrm & 0xC0) == 0 && (modrm & 7) == 5; };
    isRelative = true;
    if (b[i] == 0xE8 || b[i] == 0xE9) return i + 1;
    if (b[i] == 0x0F && b[i + 1] >= 0x80 && b[i + 1] <= 0x8F) return i + 2;
    isRelative = x86_64_;
    if (b[i] == 0x0F && in(twoByte, b[i + 1]) && disp32(b[i + 2])) return i + 3;
    if (in(oneByte, b[i]) && disp32(b[i + 1])) return i + 2;
    return 0;
  }

  std::vector<ShiftRange> ranges_;
  bool x86_64_;
};

// Random ranges from start on: lengths up to maxLength, gaps up to maxGap
// (none a third of the time: ranges that touch); fewer when the next would
// pass the top of the address space.
std::vector<ShiftRange> randomRanges(std::mt19937_64& random, uint32_t count, uint64_t start,
                                     uint32_t maxLength, uint64_t maxGap) {
  std::vector<ShiftRange> ranges;
  for (uint32_t i = 0; i < count; ++i) {
    const auto length = static_cast<uint32_t>(1 + random() % maxLength);
    if (start + length - 1 < start) break;
    ranges.push_back({start, length, static_cast<uint32_t>(random())});
    const uint64_t gap = random() % 3 == 0 ? 0 : random() % (maxGap + 1);
    if (start + length + gap < start || start + length + gap == 0) break;
    start += length + gap;
  }
  return ranges;
}

ShiftMap mapOf(const std::vector<ShiftRange>& ranges, bool x86_64, bool indexed) {
  ShiftMap map;
  EXPECT_TRUE(map.reset(static_cast<uint32_t>(ranges.size()), x86_64));
  for (uint32_t i = 0; i < ranges.size(); ++i) map.set(i, ranges[i]);
  if (indexed) map.index();
  return map;
}

// Addresses at and next to every range's ends, off either end of the map,
// the ends of the address space and random ones within the map's span.
std::vector<uint64_t> probes(std::mt19937_64& random, const std::vector<ShiftRange>& ranges) {
  std::vector<uint64_t> addresses = {0, 1, UINT64_MAX, UINT64_MAX - 1};
  for (const ShiftRange& r : ranges) {
    for (uint64_t a : {r.start - 1, r.start, r.start + 1, r.start + r.length - 1, r.start + r.length})
      addresses.push_back(a);
  }
  if (!ranges.empty()) {
    const uint64_t low = ranges.front().start, span = ranges.back().start + ranges.back().length - low;
    for (int k = 0; k < 2000; ++k) addresses.push_back(low + (span == 0 ? 0 : random() % span));
  }
  return addresses;
}

// Maps of every shape the index must cope with: none, one range, fewer
// ranges than it bothers with, dense and sparse spans, clusters far apart,
// ranges spread over the whole address space and at its top.
struct MapCase {
  const char* name;
  std::vector<ShiftRange> ranges;
};

std::vector<MapCase> mapCases(std::mt19937_64& random) {
  std::vector<MapCase> cases = {
      {"empty", {}},
      {"one range", {{0x401000, 0x100, 0x20}}},
      {"one range at the top", {{UINT64_MAX - 0xFF, 0x100, 7}}},
      {"few ranges", randomRanges(random, 5, 0x1000, 64, 32)},
      {"just indexed", randomRanges(random, 16, 0x1000, 64, 32)},
      {"dense", randomRanges(random, 4128, 0x400000, 600, 40)},
      {"sparse", randomRanges(random, 300, 0x10000, 64, uint64_t{1} << 40)},
      {"whole space", randomRanges(random, 200, 0, 1 << 20, uint64_t{1} << 57)},
      {"most allowed", randomRanges(random, 16384, 0x400000, 32, 4096)},
  };
  // Two clusters, one low and one high: most of the index's buckets empty.
  std::vector<ShiftRange> clusters = randomRanges(random, 400, 0x1000, 64, 16);
  for (const ShiftRange& r : randomRanges(random, 400, uint64_t{1} << 62, 64, 16)) clusters.push_back(r);
  cases.push_back({"two clusters", clusters});
  // Ranges up to the last address there is.
  std::vector<ShiftRange> top = randomRanges(random, 500, UINT64_MAX - 60000, 64, 64);
  top.push_back({top.back().start + top.back().length + 5, 0, 9});
  top.back().length = static_cast<uint32_t>(0 - top.back().start);
  cases.push_back({"top of the space", top});
  return cases;
}

// The indexed map, the plain one and a lookup from any hint all find what
// a range by range search finds.
TEST(ShiftMapTest, FindsWhatARangeByRangeSearchFinds) {
  std::mt19937_64 random(11);
  for (const MapCase& c : mapCases(random)) {
    SCOPED_TRACE(c.name);
    const Reference reference(c.ranges, true);
    const ShiftMap indexed = mapOf(c.ranges, true, true), plain = mapOf(c.ranges, true, false);
    const auto count = static_cast<uint32_t>(c.ranges.size());
    for (uint64_t address : probes(random, c.ranges)) {
      uint32_t expected = 0, shift = 0;
      const bool found = reference.find(address, expected);
      for (const ShiftMap* map : {&indexed, &plain}) {
        ASSERT_EQ(map->find(address, shift), found) << std::hex << address;
        if (found) {
          ASSERT_EQ(shift, expected) << std::hex << address;
        }
        uint32_t hint = count == 0 ? 0 : static_cast<uint32_t>(random() % (count + 2));
        ASSERT_EQ(map->find(address, shift, hint), found) << std::hex << address;
        if (found) {
          ASSERT_EQ(shift, expected) << std::hex << address;
        }
      }
    }
  }
}

// Setting a range after the index was built drops it: the map finds the
// new range, not what the index said of the old one.
TEST(ShiftMapTest, SetAfterIndexFindsTheNewRange) {
  std::mt19937_64 random(5);
  std::vector<ShiftRange> ranges = randomRanges(random, 100, 0x1000, 64, 64);
  ShiftMap map = mapOf(ranges, true, true);
  ranges[50].start = ranges[49].start + ranges[49].length;
  ranges[50].length = static_cast<uint32_t>(ranges[51].start - ranges[50].start);
  map.set(50, ranges[50]);
  const Reference reference(ranges, true);
  for (uint64_t address : probes(random, ranges)) {
    uint32_t expected = 0, shift = 0;
    const bool found = reference.find(address, expected);
    ASSERT_EQ(map.find(address, shift), found) << std::hex << address;
    if (found) {
      ASSERT_EQ(shift, expected);
    }
  }
}

// Code-like bytes: instructions with fields aimed in and out of the map,
// between runs of bytes drawn mostly from those that start or end a field.
Bytes randomCode(std::mt19937_64& random, size_t size, uint64_t address, uint64_t low, uint64_t span) {
  static const std::vector<Bytes> opcodes = {
      {0xE8},       {0xE9},       {0x0F, 0x84},       {0x0F, 0x8F},       {0x48, 0x8B, 0x05},
      {0x8D, 0x0D}, {0xC7, 0x05}, {0x0F, 0x10, 0x05}, {0x0F, 0xB6, 0x15}, {0xFF, 0x25},
      {0x0F, 0x05}, {0x0F}};
  static const uint8_t likely[] = {0xE8, 0xE9, 0x0F, 0x05, 0x0D, 0x15, 0x25, 0x3D, 0x8B, 0x8D,
                                   0x85, 0x80, 0x84, 0x10, 0xC7, 0x00, 0xFF, 0x48, 0x90, 0xC3};
  Bytes bytes;
  while (bytes.size() < size) {
    if (random() % 3 == 0) {
      const Bytes& op = opcodes[random() % opcodes.size()];
      bytes.insert(bytes.end(), op.begin(), op.end());
      // A target in the map's span most of the time, as a displacement
      // from the field's end or as an absolute address.
      const uint64_t target = random() % 8 == 0 ? random() : low + random() % (span + 1);
      const uint64_t end = address + bytes.size() + 4;
      const uint64_t value = random() % 2 == 0 ? target - end : target;
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
    } else {
      for (uint64_t n = random() % 12; n-- > 0;) {
        bytes.push_back(random() % 2 == 0 ? likely[random() % std::size(likely)]
                                          : static_cast<uint8_t>(random()));
      }
    }
  }
  bytes.resize(size);
  return bytes;
}

// Every form over code-like and random bytes, at every length up to 80
// (fields cut by the end, the last bytes that the scan tries one by one)
// and some long ones, at addresses within, below and above the map, in
// x86 and x86-64 code: the prediction is the reference's.
TEST(CodePredictionTest, PredictsWhatTheReferencePredicts) {
  std::mt19937_64 random(3);
  for (const MapCase& c : mapCases(random)) {
    if (c.ranges.size() > 5000) continue;
    for (bool x86_64 : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (x86_64 ? " x86-64" : " x86"));
      const Reference reference(c.ranges, x86_64);
      const ShiftMap map = mapOf(c.ranges, x86_64, true);
      const uint64_t low = c.ranges.empty() ? 0 : c.ranges.front().start;
      const uint64_t span = c.ranges.empty() ? 0 : c.ranges.back().start + c.ranges.back().length - 1 - low;
      for (int k = 0; k < 300; ++k) {
        const size_t size = k < 160 ? k / 2 : random() % 2048;
        uint64_t address = low + (span == 0 ? 0 : random() % span);
        if (k % 10 == 0) address -= size;
        if (k % 10 == 1) address = random();
        Bytes bytes = randomCode(random, size, address, low, span);
        if (k % 4 == 0) {
          for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        } else if (k % 4 == 1) {
          // A table of addresses in the map, 8 or 4 bytes each.
          const unsigned width = x86_64 ? 8 : 4;
          for (size_t i = 0; i + width <= size; i += width) {
            const uint64_t value = low + (span == 0 ? 0 : random() % span);
            for (unsigned b = 0; b < width; ++b) bytes[i + b] = static_cast<uint8_t>(value >> (8 * b));
          }
        }
        const uint64_t base = low + (span == 0 ? 0 : random() % span);
        for (CodeForm form : {CodeForm::kInstructions, CodeForm::kPointers, CodeForm::kSelfRelative,
                              CodeForm::kBaseRelative}) {
          ASSERT_EQ(predicted(bytes, address, map, nullptr, form, base),
                    reference.predicted(bytes, address, form, base))
              << "form " << int(form) << " size " << size << " at " << std::hex << address;
        }
      }
    }
  }
}

}  // namespace
}  // namespace selfpatch::testing
