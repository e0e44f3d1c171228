#include "journal/byte_ranges.h"

#include <algorithm>
#include <iterator>

namespace selfpatch::journal {

void ByteRanges::add(int64_t begin, int64_t end) {
  if (begin >= end) return;
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin() && std::prev(it)->second >= begin) --it;
  while (it != ranges_.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    bytes_ -= it->second - it->first;
    it = ranges_.erase(it);
  }
  ranges_.emplace(begin, end);
  bytes_ += end - begin;
}

bool ByteRanges::overlaps(int64_t begin, int64_t end) const {
  if (begin >= end) return false;
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin() && std::prev(it)->second > begin) return true;
  return it != ranges_.end() && it->first < end;
}

bool ByteRanges::covers(int64_t begin, int64_t end) const {
  if (begin >= end) return true;
  auto it = ranges_.upper_bound(begin);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= begin && it->second >= end;
}

void ByteRanges::intersect(int64_t begin, int64_t end, RangeSink take) const {
  if (begin >= end) return;
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->first < end; ++it) {
    int64_t b = std::max(begin, it->first), e = std::min(end, it->second);
    if (b < e) take(b, e);
  }
}

void ByteRanges::gaps(int64_t begin, int64_t end, RangeSink take) const {
  if (begin >= end) return;
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin() && std::prev(it)->second > begin) --it;
  int64_t at = begin;
  for (; it != ranges_.end() && it->first < end; ++it) {
    if (it->first > at) take(at, it->first);
    at = std::max(at, it->second);
  }
  if (at < end) take(at, end);
}

void ByteRanges::clear() {
  ranges_.clear();
  bytes_ = 0;
}

}  // namespace selfpatch::journal
