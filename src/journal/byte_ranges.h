// A set of byte ranges of the target, kept merged: what the commands since
// the last barrier read and wrote, and what a group of moves stashes. (Its
// work is compiled once, in byte_ranges.cc, not inlined wherever a set is
// used: the applier stays small.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <type_traits>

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

// The sets' tree nodes come from a free list shared by every set (the
// applier runs on one thread): a run adds and drops ranges for each
// command, and the nodes it lets go serve the next ones, not the heap.
void* takeNode(size_t size);
void giveNode(void* node, size_t size);

template <typename T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() = default;
  template <typename U>
  NodeAllocator(const NodeAllocator<U>&) {}  // NOLINT: implicit, as allocators are
  T* allocate(size_t n) { return static_cast<T*>(takeNode(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { giveNode(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const NodeAllocator<U>&) const {
    return true;
  }
};

class ByteRanges {
 public:
  using Map = std::map<int64_t, int64_t, std::less<int64_t>, NodeAllocator<std::pair<const int64_t, int64_t>>>;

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
  bool empty() const { return ranges_.empty(); }
  int64_t bytes() const { return bytes_; }
  int64_t count() const { return static_cast<int64_t>(ranges_.size()); }
  const Map& ranges() const { return ranges_; }

 private:
  Map ranges_;  // begin -> end, disjoint and not touching
  int64_t bytes_ = 0;
};

}  // namespace selfpatch::journal
