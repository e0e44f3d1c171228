#include "creator/matcher.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "creator/block_index.h"
#include "creator/byte_compare.h"

namespace selfpatch::creator {

namespace {

constexpr size_t kSyncLength = 8;                     // equal bytes that take a known shift up again
constexpr uint64_t kMaxJoinGap = uint64_t{64} << 10;  // largest difference inside one segment
constexpr uint64_t kMinGroupBytes = 32;               // matched bytes that pay for a move of their own
constexpr size_t kRecentShifts = 3;
constexpr uint64_t kLookAhead = 8;  // index slots fetched ahead of their lookup

// An exact match: NEW[newStart, newStart + length) == OLD[newStart - shift, ...).
struct Anchor {
  uint64_t newStart;
  uint64_t length;
  int64_t shift;
};

// Where a match begins: NEW offset and shift.
struct Found {
  uint64_t position;
  int64_t shift;
};

class Matcher {
 public:
  Matcher(std::span<const uint8_t> oldData, std::span<const uint8_t> newData, const Progress& progress)
      : old_(oldData), new_(newData), index_(oldData, progress) {}

  std::vector<Anchor> run(const Progress& progress) {
    const uint64_t n = new_.size();
    if (!old_.empty()) remember(0);
    uint64_t p = 0;
    uint64_t nextReport = 0;
    while (p < n) {
      if (p >= nextReport) {
        report(progress, "matching", p, n);
        nextReport = p + kProgressStep;
      }
      auto found = next(p);
      p = found ? addAnchor(found->position, found->shift, p) : n;
    }
    report(progress, "matching", n, n);
    return std::move(anchors_);
  }

 private:
  // The next match from p on, in one pass over NEW: at each offset x, a
  // recent shift that takes up again there (kSyncLength equal bytes) ends
  // the pass; so does a window of NEW lying wholly before x that equals a
  // block of OLD. Windows are thus looked up only in differences at least a
  // block long, and a match with another shift inside such a difference wins
  // over the recent shift behind it.
  std::optional<Found> next(uint64_t p) const {
    const uint64_t n = new_.size();
    const size_t width = index_.blockSize();
    const RollingHash& hash = index_.hash();
    const uint8_t* bytes = new_.data();
    uint64_t hashes[kLookAhead];  // hashes[w % kLookAhead]: window w
    uint64_t hashed = p;          // the next window to hash
    uint64_t h = 0;
    const bool indexed = old_.size() >= width;  // OLD holds a whole block
    for (uint64_t x = p; x < n; ++x) {
      for (size_t i = 0; i < recentCount_; ++i) {
        if (syncsAt(x, recent_[i])) return Found{x, recent_[i]};
      }
      if (!indexed || x + 1 < p + width) continue;
      const uint64_t w = x + 1 - width;  // the window that ends at x
      while (hashed < w + kLookAhead && hashed + width <= n) {
        h = hashed == p ? hash.of(bytes + p) : hash.roll(h, bytes[hashed - 1], bytes[hashed + width - 1]);
        hashes[hashed % kLookAhead] = h;
        index_.prefetch(h);
        ++hashed;
      }
      int64_t o = index_.find(hashes[w % kLookAhead], bytes + w);
      if (o >= 0) return Found{w, static_cast<int64_t>(w) - o};
    }
    return std::nullopt;
  }

  // Whether kSyncLength bytes of NEW from x equal OLD at shift s.
  bool syncsAt(uint64_t x, int64_t s) const {
    const int64_t o = static_cast<int64_t>(x) - s;
    if (o < 0 || static_cast<uint64_t>(o) + kSyncLength > old_.size() || x + kSyncLength > new_.size())
      return false;
    const uint8_t* a = new_.data() + x;
    const uint8_t* b = old_.data() + o;
    return a[0] == b[0] && commonPrefix(a, b, kSyncLength) == kSyncLength;
  }

  // Records the exact match through new offset x at shift s, reaching back no
  // further than floor; returns its end.
  uint64_t addAnchor(uint64_t x, int64_t s, uint64_t floor) {
    const uint64_t o = static_cast<uint64_t>(static_cast<int64_t>(x) - s);
    uint64_t back = commonSuffix(new_.data() + x, old_.data() + o, std::min(x - floor, o));
    uint64_t start = x - back;
    uint64_t forward =
        commonPrefix(new_.data() + x, old_.data() + o, std::min<uint64_t>(new_.size() - x, old_.size() - o));
    anchors_.push_back({start, back + forward, s});
    remember(s);
    return x + forward;
  }

  void remember(int64_t s) {
    size_t i = 0;
    while (i < recentCount_ && recent_[i] != s) ++i;
    if (i == recentCount_ && recentCount_ < kRecentShifts) ++recentCount_;
    for (i = std::min(i, kRecentShifts - 1); i > 0; --i) recent_[i] = recent_[i - 1];
    recent_[0] = s;
  }

  std::span<const uint8_t> old_;
  std::span<const uint8_t> new_;
  BlockIndex index_;
  std::vector<Anchor> anchors_;
  int64_t recent_[kRecentShifts] = {};
  size_t recentCount_ = 0;
};

// Matches of one shift, close together.
struct Group {
  uint64_t start;
  uint64_t end;
  int64_t shift;
  uint64_t matched;
};

// Appends a group to groups, joined to the last one when it has the same
// shift and lies close enough.
void join(std::vector<Group>& groups, const Group& next) {
  if (!groups.empty() && groups.back().shift == next.shift && next.start - groups.back().end <= kMaxJoinGap) {
    groups.back().end = next.end;
    groups.back().matched += next.matched;
  } else {
    groups.push_back(next);
  }
}

}  // namespace

std::vector<Segment> findSegments(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                                  const Progress& progress) {
  std::vector<Anchor> anchors = Matcher(oldData, newData, progress).run(progress);

  std::vector<Group> groups;
  for (const Anchor& a : anchors) join(groups, {a.newStart, a.newStart + a.length, a.shift, a.length});
  // Groups too small to pay for a move give way; their neighbours may join
  // across them. Groups at shift 0 cost nothing, but a small one is not
  // worth splitting a segment around it either.
  std::vector<Group> kept;
  for (const Group& g : groups) {
    if (g.matched >= kMinGroupBytes) join(kept, g);
  }

  std::vector<Segment> segments;
  for (const Group& g : kept) {
    if (g.shift != 0) {
      segments.push_back(
          {g.start, static_cast<uint64_t>(static_cast<int64_t>(g.start) - g.shift), g.end - g.start});
    }
  }
  return segments;
}

}  // namespace selfpatch::creator
