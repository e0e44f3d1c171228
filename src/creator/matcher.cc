#include "creator/matcher.h"

#include <algorithm>
#include <optional>

#include "creator/block_index.h"
#include "creator/byte_compare.h"

namespace selfpatch::creator {

namespace {

constexpr size_t kSyncLength = 8;                     // equal bytes that take a known shift up again
constexpr uint64_t kSyncReach = uint64_t{64} << 10;   // how far ahead a known shift is looked for
constexpr uint64_t kMaxJoinGap = uint64_t{64} << 10;  // largest difference inside one segment
constexpr uint64_t kMinGroupBytes = 32;               // matched bytes that pay for a move of their own
constexpr size_t kRecentShifts = 3;

// An exact match: NEW[newStart, newStart + length) == OLD[newStart - shift, ...).
struct Anchor {
  uint64_t newStart;
  uint64_t length;
  int64_t shift;
};

struct SyncPoint {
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
      const uint64_t limit = std::min(n, p + kSyncReach);
      std::optional<SyncPoint> sync;
      for (size_t i = 0; i < recentCount_; ++i) {
        if (auto q = syncPoint(p, sync ? sync->position : limit, recent_[i]))
          sync = SyncPoint{*q, recent_[i]};
      }
      // Look for a match with another shift in the stretch before the sync
      // point (only where a whole block fits), or in all of the reach.
      const uint64_t width = index_.blockSize();
      uint64_t scanEnd = sync ? (sync->position >= p + width ? sync->position - width + 1 : p) : limit;
      if (auto hit = scan(p, scanEnd)) {
        p = addAnchor(hit->position, hit->shift, p);
      } else if (sync) {
        p = addAnchor(sync->position, sync->shift, p);
      } else {
        p = limit;
      }
    }
    report(progress, "matching", n, n);
    return std::move(anchors_);
  }

 private:
  // Old offset of new offset p at shift s, when it lies inside OLD.
  std::optional<uint64_t> oldOffset(uint64_t p, int64_t s) const {
    int64_t o = static_cast<int64_t>(p) - s;
    if (o < 0 || static_cast<uint64_t>(o) >= old_.size()) return std::nullopt;
    return static_cast<uint64_t>(o);
  }

  // The first position in [p, limit) from which kSyncLength bytes of NEW
  // equal OLD at shift s.
  std::optional<uint64_t> syncPoint(uint64_t p, uint64_t limit, int64_t s) const {
    const uint8_t* newBytes = new_.data();
    const uint8_t* oldBytes = old_.data();
    // q - s >= 0, q - s + kSyncLength <= old size, q + kSyncLength <= new size.
    int64_t lo = std::max<int64_t>(static_cast<int64_t>(p), s);
    int64_t hi =
        std::min<int64_t>({static_cast<int64_t>(limit),
                           static_cast<int64_t>(new_.size()) - static_cast<int64_t>(kSyncLength) + 1,
                           static_cast<int64_t>(old_.size()) + s - static_cast<int64_t>(kSyncLength) + 1});
    for (int64_t q = lo; q < hi; ++q) {
      if (newBytes[q] == oldBytes[q - s] &&
          commonPrefix(newBytes + q, oldBytes + q - s, kSyncLength) == kSyncLength) {
        return static_cast<uint64_t>(q);
      }
    }
    return std::nullopt;
  }

  // The first window of NEW starting in [from, to) that equals a block of OLD.
  // Hashes run kLookAhead windows ahead of the lookups, so that the slot a
  // lookup needs is on its way from memory by then.
  std::optional<SyncPoint> scan(uint64_t from, uint64_t to) const {
    constexpr uint64_t kLookAhead = 8;
    const size_t width = index_.blockSize();
    if (new_.size() < width) return std::nullopt;
    to = std::min<uint64_t>(to, new_.size() - width + 1);
    if (from >= to) return std::nullopt;
    const RollingHash& hash = index_.hash();
    const uint8_t* bytes = new_.data();
    uint64_t hashes[kLookAhead];  // hashes[x % kLookAhead]: window x
    uint64_t next = from;         // the next window to hash
    uint64_t h = hash.of(bytes + from);
    auto hashNext = [&] {
      hashes[next % kLookAhead] = h;
      index_.prefetch(h);
      if (++next < to) h = hash.roll(h, bytes[next - 1], bytes[next + width - 1]);
    };
    while (next < to && next < from + kLookAhead) hashNext();
    for (uint64_t x = from; x < to; ++x) {
      const uint64_t windowHash = hashes[x % kLookAhead];
      if (next < to) hashNext();
      int64_t o = index_.find(windowHash, bytes + x);
      if (o >= 0) return SyncPoint{x, static_cast<int64_t>(x) - o};
    }
    return std::nullopt;
  }

  // Records the exact match through new offset x at shift s, reaching back no
  // further than floor; returns its end.
  uint64_t addAnchor(uint64_t x, int64_t s, uint64_t floor) {
    uint64_t o = *oldOffset(x, s);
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
