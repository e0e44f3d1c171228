// The shift map of CMD_SHIFT_MAP for a pair of x86 or x86-64 executables:
// where the alignment's segments took OLD's virtual addresses in NEW (each
// segment's file offsets turned into addresses through the two files'
// layouts), plus the sections with no file bytes (.bss) paired by name.
// Ranges that overlap keep the lower one's addresses; adjacent ranges with
// the same shift are joined; past kMaxShiftRanges, the shortest are dropped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "creator/byte_sink.h"
#include "creator/code_layout.h"
#include "creator/matcher.h"
#include "engine/code_prediction.h"

namespace selfpatch::creator {

class CodeShifts {
 public:
  // Empty (usable() false) unless both files are x86 code of one kind.
  CodeShifts(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
             const std::vector<Segment>& segments);

  bool usable() const { return !ranges_.empty(); }
  const std::vector<ShiftRange>& ranges() const { return ranges_; }
  // The map as the applier decodes it.
  const ShiftMap& map() const { return map_; }
  // OLD's virtual address of the byte at OLD's fileOffset.
  bool oldAddress(uint64_t fileOffset, uint64_t& address) const;
  // Where the section holding OLD's address begins (0 when none does).
  uint64_t sectionStart(uint64_t address) const;
  uint64_t imageBase() const { return old_.imageBase; }
  // CMD_SHIFT_MAP and its body.
  void write(ByteSink& commands) const;

 private:
  CodeLayout old_;
  std::vector<ShiftRange> ranges_;
  ShiftMap map_;
};

// Appends value (below 2^63) to sink as a varint.
void putVarint(ByteSink& sink, uint64_t value);

}  // namespace selfpatch::creator
