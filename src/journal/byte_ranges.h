// A set of byte ranges of the target, kept merged: what the commands since
// the last barrier read and wrote, and what a group of moves stashes. (Its
// work is compiled once, in byte_ranges.cc, not inlined wherever a set is
// used: the applier stays small.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace selfpatch::journal {

// Something to call with pieces (begin, end): any callable, passed on
// without a template.
class RangeSink {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RangeSink>>>
  RangeSink(F&& f) : call_(&thunk<std::remove_reference_t<F>>), f_(&f) {}  // NOLINT: implicit
  void operator()(int64_t begin, int64_t end) const { call_(const_cast<void*>(f_), begin, end); }

 private:
  template <typename F>
  static void thunk(void* f, int64_t begin, int64_t end) {
    (*static_cast<F*>(f))(begin, end);
  }
  void (*call_)(void*, int64_t, int64_t);
  const void* f_;
};

class ByteRanges {
 public:
  using Range = std::pair<int64_t, int64_t>;  // (begin, end)

  // Adds [begin, end).
  void add(int64_t begin, int64_t end);
  // Whether any byte of [begin, end) is in the set.
  bool overlaps(int64_t begin, int64_t end) const;
  // Whether every byte of [begin, end) is in the set (an empty range is).
  bool covers(int64_t begin, int64_t end) const;
  // Calls take(b, e) for each piece of [begin, end) that is in the set.
  void intersect(int64_t begin, int64_t end, RangeSink take) const;
  // Calls take(b, e) for each piece of [begin, end) that is not in the set.
  void gaps(int64_t begin, int64_t end, RangeSink take) const;
  void clear();
  bool empty() const { return count() == 0; }
  int64_t bytes() const { return bytes_; }
  int64_t count() const { return capacity_ - (gapEnd_ - gapBegin_); }
  // The ranges in order, disjoint and not touching (valid until the next add
  // or clear).
  std::span<const Range> ranges() const;

 private:
  // The ranges are an array in order with a gap where the last add went:
  // the commands of a patch reach the target mostly in order, so that a
  // range is added at the end, joins the one before, or lands beside the
  // last one added (moves whose sources go up from a lower point), and
  // queries read neighbouring ranges. (A set holds at most some 16,384
  // ranges: moving the gap across all of them moves 256 KiB.) The array
  // only grows: listing the ranges moves the gap to the end and clearing
  // makes the whole array the gap, so that a set used over and over (a
  // command's scratch set) settles at its size and stops allocating. A
  // grown array is a plain allocation that gets all its pages at once
  // (platform::prefault) before the ranges are copied into it, and its gap's
  // slots are left as they come (a std::vector would first fault in and
  // then write every one).
  Range& at(int64_t i) const {
    return slots_.get()[i < gapBegin_ ? i : i + (gapEnd_ - gapBegin_)];
  }
  // The first range that ends after x (touching: at or after x).
  int64_t endingAfter(int64_t x, bool touching) const;
  void moveGap(int64_t to) const;
  void insertAt(int64_t i, Range range);
  void eraseRange(int64_t from, int64_t to);

  struct Free {
    void operator()(Range* slots) const { std::free(slots); }
  };
  std::unique_ptr<Range, Free> slots_;  // capacity_ of them
  int64_t capacity_ = 0;
  mutable int64_t gapBegin_ = 0, gapEnd_ = 0;  // slots [gapBegin_, gapEnd_) hold nothing
  int64_t bytes_ = 0;
};

}  // namespace selfpatch::journal
