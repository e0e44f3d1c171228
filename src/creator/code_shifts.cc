/*
 * Builds the list of address ranges that moved by one shift between OLD and NEW. The constructor
 * walks the segments through both layouts, adds the paired unloaded sections, tidies and limits
 * the list, and loads it into map_. write stores each range relative to the one before, so it
 * relies on the order that tidy leaves.
 */
#include "creator/code_shifts.h"

#include <algorithm>

#include "payload/format.h"
#include "payload/varint.h"

namespace selfpatch::creator {

namespace {

constexpr uint64_t kMaxRangeLength = UINT32_MAX;

// Sorted, overlaps cut away (the lower start keeps its bytes), neighbours
// with one shift joined.
std::vector<ShiftRange> tidy(std::vector<ShiftRange> ranges) {
  // With equal starts the longer range comes first, so the shorter one is then found to be covered
  // and dropped.
  std::sort(ranges.begin(), ranges.end(), [](const ShiftRange& a, const ShiftRange& b) {
    return a.start != b.start ? a.start < b.start : a.length > b.length;
  });
  std::vector<ShiftRange> out;
  for (ShiftRange r : ranges) {
    if (r.start >= (uint64_t{1} << 62)) continue;  // beyond what the map's varints hold
    if (!out.empty()) {
      ShiftRange& last = out.back();
      const uint64_t lastEnd = last.start + last.length;
      // Example: after [100, 150), the range [120, 180) is cut to [150, 180). Its shift stays, as
      // it holds for each address in the range.
      if (r.start < lastEnd) {
        const uint64_t end = r.start + r.length;
        if (end <= lastEnd) continue;
        r.length = static_cast<uint32_t>(end - lastEnd);
        r.start = lastEnd;
      }
      // The sum is taken in 64 bits, since two lengths together can exceed the 32-bit field.
      if (r.start == lastEnd && r.shift == last.shift && uint64_t{last.length} + r.length <= kMaxRangeLength) {
        last.length += r.length;
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace

void putVarint(ByteSink& sink, uint64_t value) {
  uint8_t bytes[kMaxVarintSize + 1];
  sink.write(bytes, writeVarint(value, bytes));
}

CodeShifts::CodeShifts(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                       const std::vector<Segment>& segments)
    : old_(readCodeLayout(oldData)) {
  const CodeLayout now = readCodeLayout(newData);
  // ranges_ is still empty here, so usable() answers false.
  if (!old_.x86 || !now.x86 || old_.x86_64 != now.x86_64) return;
  std::vector<ShiftRange> ranges;
  for (const Segment& s : segments) {
    for (uint64_t done = 0; done < s.length;) {
      uint64_t oldAddress, newAddress, oldRun, newRun;
      const bool inOld = old_.locate(s.oldStart + done, oldAddress, oldRun);
      const bool inNew = now.locate(s.newStart + done, newAddress, newRun);
      // A step ends where either file's answer changes: with 100 bytes left, oldRun 40 and newRun
      // 70, it is 40. Bytes mapped in just one file, or in neither, are stepped over without a
      // range.
      const uint64_t step = std::min({s.length - done, oldRun, newRun, kMaxRangeLength});
      if (inOld && inNew)
        ranges.push_back({oldAddress, static_cast<uint32_t>(step), static_cast<uint32_t>(newAddress - oldAddress)});
      done += step;
    }
  }
  // Only the length common to both sections is paired: 0x300 bytes in OLD and 0x500 in NEW give a
  // range of 0x300.
  for (const CodeLayout::Unloaded& o : old_.unloaded) {
    for (const CodeLayout::Unloaded& n : now.unloaded) {
      const uint64_t length = std::min({o.size, n.size, kMaxRangeLength});
      if (o.name == n.name && length > 0)
        ranges.push_back({o.address, static_cast<uint32_t>(length), static_cast<uint32_t>(n.address - o.address)});
    }
  }
  ranges = tidy(std::move(ranges));
  if (ranges.size() > kMaxShiftRanges) {
    // This brings the longest ranges to the front but in no order of address, hence the second
    // tidy.
    std::nth_element(ranges.begin(), ranges.begin() + kMaxShiftRanges, ranges.end(),
                     [](const ShiftRange& a, const ShiftRange& b) { return a.length > b.length; });
    ranges.resize(kMaxShiftRanges);
    ranges = tidy(std::move(ranges));
  }
  ranges_ = std::move(ranges);
  if (!ranges_.empty() && map_.reset(static_cast<uint32_t>(ranges_.size()), old_.x86_64)) {
    for (uint32_t i = 0; i < ranges_.size(); ++i) map_.set(i, ranges_[i]);
    map_.index();
  }
}

bool CodeShifts::oldAddress(uint64_t fileOffset, uint64_t& address) const {
  uint64_t run;
  return old_.locate(fileOffset, address, run);
}

uint64_t CodeShifts::sectionStart(uint64_t address) const {
  // The answer is the greatest start at or below address. Section sizes aren't consulted, so an
  // address in a gap gets the section before the gap.
  auto after = std::upper_bound(old_.sections.begin(), old_.sections.end(), address);
  return after == old_.sections.begin() ? 0 : *(after - 1);
}

void CodeShifts::write(ByteSink& commands) const {
  commands.putByte(CMD_SHIFT_MAP);
  commands.putByte(old_.x86_64 ? kShiftMapX86_64 : 0);
  putVarint(commands, ranges_.size());
  uint64_t end = 0;
  uint32_t shift = 0;
  for (const ShiftRange& r : ranges_) {
    // Shifts are differences modulo 2^32, and so is delta. The zigzag below keeps small steps
    // short in both directions: from shift 16 to 12, delta is 0xFFFFFFFC and is written as 7; from
    // 12 to 16 it is written as 8.
    const uint32_t delta = r.shift - shift;
    putVarint(commands, r.start - end);
    putVarint(commands, r.length);
    putVarint(commands, (delta << 1) ^ (0u - (delta >> 31)));
    end = r.start + r.length;
    shift = r.shift;
  }
}

}  // namespace selfpatch::creator
