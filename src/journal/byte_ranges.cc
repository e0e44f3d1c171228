#include "journal/byte_ranges.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "platform/platform.h"

namespace selfpatch::journal {

int64_t ByteRanges::endingAfter(int64_t x, bool touching) const {
  // Over the part before the gap, then, when every range there ends
  // before x, over the part after it.
  auto before = [x, touching](const Range& r) { return touching ? r.second < x : r.second <= x; };
  const Range* slots = slots_.get();
  // Most often x lies past every range before the gap (the gap is where the
  // last range went, or at the end).
  if (gapBegin_ > 0 && before(slots[gapBegin_ - 1])) {
    const Range* found = std::partition_point(slots + gapEnd_, slots + capacity_, before);
    return gapBegin_ + (found - (slots + gapEnd_));
  }
  const Range* found = std::partition_point(slots, slots + gapBegin_, before);
  if (found != slots + gapBegin_) return found - slots;
  found = std::partition_point(slots + gapEnd_, slots + capacity_, before);
  return gapBegin_ + (found - (slots + gapEnd_));
}

void ByteRanges::moveGap(int64_t to) const {
  auto slot = [&](int64_t i) { return slots_.get() + i; };
  if (to < gapBegin_) {
    std::move_backward(slot(to), slot(gapBegin_), slot(gapEnd_));
    gapEnd_ -= gapBegin_ - to;
    gapBegin_ = to;
  } else if (to > gapBegin_) {
    int64_t n = to - gapBegin_;
    std::move(slot(gapEnd_), slot(gapEnd_ + n), slot(gapBegin_));
    gapBegin_ += n;
    gapEnd_ += n;
  }
}

void ByteRanges::insertAt(int64_t i, Range range) {
  if (gapBegin_ == gapEnd_) {
    // No room: a new gap at i as large as the set (the array doubles).
    // Without memory the program stops, as a std::vector's growth would:
    // an add has no way to report it, and the sets stay small (tens of
    // thousands of ranges at most).
    int64_t room = std::max<int64_t>(16, count());
    const auto bytes = static_cast<std::size_t>(capacity_ + room) * sizeof(Range);
    auto* grown = static_cast<Range*>(std::malloc(bytes));
    if (!grown) std::abort();
    platform::prefault(grown, bytes);  // the gap's moves reach most of it
    std::copy(slots_.get(), slots_.get() + i, grown);
    std::copy(slots_.get() + i, slots_.get() + capacity_, grown + i + room);
    slots_.reset(grown);
    capacity_ += room;
    gapBegin_ = i;
    gapEnd_ = i + room;
  } else {
    moveGap(i);
  }
  slots_.get()[gapBegin_++] = range;
}

void ByteRanges::eraseRange(int64_t from, int64_t to) {
  moveGap(to);
  gapBegin_ = from;
}

void ByteRanges::add(int64_t begin, int64_t end) {
  if (begin >= end) return;
  const int64_t n = count();
  if (n == 0 || at(n - 1).second < begin) {  // past the last one
    insertAt(n, {begin, end});
    bytes_ += end - begin;
    return;
  }
  int64_t i = endingAfter(begin, true);  // the first one it touches or precedes
  if (at(i).first > end) {
    insertAt(i, {begin, end});
    bytes_ += end - begin;
    return;
  }
  // It joins it and every one after it that it reaches.
  int64_t last = i, from = std::min(begin, at(i).first), to = end;
  for (; last < n && at(last).first <= end; ++last) {
    to = std::max(to, at(last).second);
    bytes_ -= at(last).second - at(last).first;
  }
  at(i) = {from, to};
  bytes_ += to - from;
  if (last > i + 1) eraseRange(i + 1, last);
}

bool ByteRanges::overlaps(int64_t begin, int64_t end) const {
  if (begin >= end) return false;
  int64_t i = endingAfter(begin, false);
  return i < count() && at(i).first < end;
}

bool ByteRanges::covers(int64_t begin, int64_t end) const {
  if (begin >= end) return true;
  int64_t i = endingAfter(begin, false);
  return i < count() && at(i).first <= begin && at(i).second >= end;
}

void ByteRanges::intersect(int64_t begin, int64_t end, RangeSink take) const {
  if (begin >= end) return;
  const int64_t n = count();
  for (int64_t i = endingAfter(begin, false); i < n && at(i).first < end; ++i) {
    int64_t b = std::max(begin, at(i).first), e = std::min(end, at(i).second);
    if (b < e) take(b, e);
  }
}

void ByteRanges::gaps(int64_t begin, int64_t end, RangeSink take) const {
  if (begin >= end) return;
  const int64_t n = count();
  int64_t x = begin;
  for (int64_t i = endingAfter(begin, false); i < n && at(i).first < end; ++i) {
    if (at(i).first > x) take(x, at(i).first);
    x = std::max(x, at(i).second);
  }
  if (x < end) take(x, end);
}

std::span<const ByteRanges::Range> ByteRanges::ranges() const {
  moveGap(count());  // the ranges before it, in order
  return {slots_.get(), static_cast<std::size_t>(gapBegin_)};
}

void ByteRanges::clear() {
  gapBegin_ = 0;
  gapEnd_ = capacity_;
  bytes_ = 0;
}

}  // namespace selfpatch::journal
