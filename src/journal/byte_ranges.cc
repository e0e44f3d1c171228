#include "journal/byte_ranges.h"

#include <algorithm>
#include <iterator>

#include <new>

namespace selfpatch::journal {

namespace {

// Nodes of one size (the tree's), carved from blocks of kNodesPerBlock and
// kept on a free list once let go; other sizes go to the heap.
struct FreeNode {
  FreeNode* next;
};
constexpr size_t kNodesPerBlock = 128;
FreeNode* freeNodes = nullptr;
size_t nodeSize = 0;

}  // namespace

void* takeNode(size_t size) {
  if (nodeSize == 0 && size >= sizeof(FreeNode)) nodeSize = size;
  if (size != nodeSize) return ::operator new(size);
  if (!freeNodes) {
    auto* block = static_cast<char*>(::operator new(nodeSize * kNodesPerBlock));
    for (size_t i = kNodesPerBlock; i-- > 0;) {
      auto* node = reinterpret_cast<FreeNode*>(block + i * nodeSize);
      node->next = freeNodes;
      freeNodes = node;
    }
  }
  FreeNode* node = freeNodes;
  freeNodes = node->next;
  return node;
}

void giveNode(void* node, size_t size) {
  if (size != nodeSize) {
    ::operator delete(node);
    return;
  }
  auto* free = static_cast<FreeNode*>(node);
  free->next = freeNodes;
  freeNodes = free;
}

void ByteRanges::add(int64_t begin, int64_t end) {
  if (begin >= end) return;
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin() && std::prev(it)->second >= begin) {
    // It joins the range before it, which grows in place (the usual case:
    // commands that go on where the last one ended).
    auto at = std::prev(it);
    if (at->second >= end) return;
    bytes_ -= at->second - at->first;
    while (it != ranges_.end() && it->first <= end) {
      end = std::max(end, it->second);
      bytes_ -= it->second - it->first;
      it = ranges_.erase(it);
    }
    at->second = end;
    bytes_ += end - at->first;
    return;
  }
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    bytes_ -= it->second - it->first;
    it = ranges_.erase(it);
  }
  ranges_.emplace_hint(it, begin, end);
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
