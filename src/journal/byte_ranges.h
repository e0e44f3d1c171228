// A set of byte ranges of the target, kept merged: what the commands since
// the last barrier read, and what a group of moves stashes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>

namespace selfpatch::journal {

class ByteRanges {
 public:
  // Adds [begin, end).
  void add(int64_t begin, int64_t end) {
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
  // Whether any byte of [begin, end) is in the set.
  bool overlaps(int64_t begin, int64_t end) const {
    if (begin >= end) return false;
    auto it = ranges_.upper_bound(begin);
    if (it != ranges_.begin() && std::prev(it)->second > begin) return true;
    return it != ranges_.end() && it->first < end;
  }
  // Whether every byte of [begin, end) is in the set (an empty range is).
  bool covers(int64_t begin, int64_t end) const {
    if (begin >= end) return true;
    auto it = ranges_.upper_bound(begin);
    if (it == ranges_.begin()) return false;
    --it;
    return it->first <= begin && it->second >= end;
  }
  // Calls take(b, e) for each piece of [begin, end) that is in the set.
  template <typename Take>
  void intersect(int64_t begin, int64_t end, Take take) const {
    if (begin >= end) return;
    auto it = ranges_.upper_bound(begin);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < end; ++it) {
      int64_t b = std::max(begin, it->first), e = std::min(end, it->second);
      if (b < e) take(b, e);
    }
  }
  // Calls take(b, e) for each piece of [begin, end) that is not in the set.
  template <typename Take>
  void gaps(int64_t begin, int64_t end, Take take) const {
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
  void clear() {
    ranges_.clear();
    bytes_ = 0;
  }
  bool empty() const { return ranges_.empty(); }
  int64_t bytes() const { return bytes_; }
  int64_t count() const { return static_cast<int64_t>(ranges_.size()); }
  const std::map<int64_t, int64_t>& ranges() const { return ranges_; }

 private:
  std::map<int64_t, int64_t> ranges_;  // begin -> end, disjoint and not touching
  int64_t bytes_ = 0;
};

}  // namespace selfpatch::journal
