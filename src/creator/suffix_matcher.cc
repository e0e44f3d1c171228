#include "creator/suffix_matcher.h"

#include <divsufsort.h>

#include <algorithm>
#include <memory>

#include "creator/byte_compare.h"

namespace selfpatch::creator {

namespace {

// A lookup compares at most this many bytes: a longer match is found again
// where the first one ends, and no long run of equal bytes costs a lookup
// per offset in time quadratic in its length.
constexpr uint64_t kMaxLookupLength = 4096;
// Where the current alignment goes on for this many bytes, no lookup is
// made: it is taken to be the longest match there (a better one is found
// where it ends).
constexpr int64_t kTrustedLength = 8;
// Changed bytes inside an alignment that are stepped over without lookups,
// where the alignment takes up again (kTrustedLength bytes) right behind
// them. Besides sparing lookups (most of the time of a pass), this keeps
// code whose addresses changed in one segment, rather than cut into pieces
// at shifts that match a few bytes by chance; the differences are added.
constexpr int64_t kMaxSkip = 64;
// Bytes by which a lookup must beat the current shift to start a new one.
constexpr int64_t kNewShiftMargin = 8;

struct Lookup {
  int64_t position;  // in OLD
  int64_t length;
};

class SuffixMatcher {
 public:
  SuffixMatcher(std::span<const uint8_t> oldData, std::span<const uint8_t> newData)
      : old_(oldData.data()),
        new_(newData.data()),
        m_(static_cast<int64_t>(oldData.size())),
        n_(static_cast<int64_t>(newData.size())) {}

  std::vector<Segment> run(const Progress& progress) {
    std::vector<Segment> segments;
    if (m_ == 0 || n_ == 0) return segments;
    report(progress, "sorting", 0, static_cast<uint64_t>(m_));
    suffixes_.reset(new saidx_t[static_cast<size_t>(m_)]);
    if (divsufsort(old_, suffixes_.get(), static_cast<saidx_t>(m_)) != 0) return segments;
    report(progress, "sorting", static_cast<uint64_t>(m_), static_cast<uint64_t>(m_));
    indexBuckets();
    indexWindows();

    int64_t scan = 0;
    int64_t length = 0;
    int64_t position = 0;
    int64_t lastScan = 0;
    int64_t lastPosition = 0;
    int64_t lastOffset = 0;  // OLD offset - NEW offset of the current alignment
    int64_t nextReport = 0;
    while (scan < n_) {
      // Looks for the next offset at which a lookup finds clearly more than
      // the current alignment holds there (score: its agreeing bytes over
      // the lookup's length), or where both agree wholly.
      int64_t score = 0;
      int64_t counted = scan += length;
      for (; scan < n_; ++scan) {
        if (scan >= nextReport) {
          report(progress, "matching", static_cast<uint64_t>(scan), static_cast<uint64_t>(n_));
          nextReport = scan + static_cast<int64_t>(kProgressStep);
        }
        Lookup found = continuation(scan, lastOffset);
        if (found.length < kTrustedLength && resumesSoon(scan, lastOffset)) {
          // A few changed bytes inside the alignment: no lookup here.
          if (counted <= scan) {
            counted = scan + 1;
            score = agrees(scan, lastOffset);
          }
          score -= agrees(scan, lastOffset);
          continue;
        }
        if (found.length < kTrustedLength && !mayStartMatch(scan)) {
          // No stretch of OLD equals NEW's next kWindow bytes: a lookup
          // would find too little to start or keep an alignment.
          if (counted <= scan) {
            counted = scan + 1;
            score = agrees(scan, lastOffset);
          }
          score -= agrees(scan, lastOffset);
          continue;
        }
        if (found.length < kTrustedLength) found = lookup(scan);
        position = found.position;
        length = found.length;
        for (; counted < scan + length; ++counted) score += agrees(counted, lastOffset);
        if ((length == score && length != 0) || length > score + kNewShiftMargin) break;
        score -= agrees(scan, lastOffset);
      }
      if (length == score && scan != n_) continue;  // the current alignment goes on

      // Shares NEW[lastScan, scan) out between the alignment behind and the
      // one found at scan (if any).
      int64_t forward = 0;
      {
        int64_t s = 0;
        int64_t best = 0;
        for (int64_t i = 0; lastScan + i < scan && lastPosition + i < m_;) {
          s += old_[lastPosition + i] == new_[lastScan + i];
          ++i;
          if (s * 2 - i > best * 2 - forward) {
            best = s;
            forward = i;
          }
        }
      }
      int64_t backward = 0;
      if (scan < n_) {
        int64_t s = 0;
        int64_t best = 0;
        for (int64_t i = 1; scan >= lastScan + i && position >= i; ++i) {
          s += old_[position - i] == new_[scan - i];
          if (s * 2 - i > best * 2 - backward) {
            best = s;
            backward = i;
          }
        }
      }
      if (lastScan + forward > scan - backward) {
        const int64_t overlap = (lastScan + forward) - (scan - backward);
        int64_t s = 0;
        int64_t best = 0;
        int64_t split = 0;
        for (int64_t i = 0; i < overlap; ++i) {
          s += new_[lastScan + forward - overlap + i] == old_[lastPosition + forward - overlap + i];
          s -= new_[scan - backward + i] == old_[position - backward + i];
          if (s > best) {
            best = s;
            split = i + 1;
          }
        }
        forward += split - overlap;
        backward -= split;
      }
      if (forward > 0) {
        segments.push_back({static_cast<uint64_t>(lastScan), static_cast<uint64_t>(lastPosition),
                            static_cast<uint64_t>(forward)});
      }
      lastScan = scan - backward;
      lastPosition = position - backward;
      lastOffset = position - scan;
    }
    report(progress, "matching", static_cast<uint64_t>(n_), static_cast<uint64_t>(n_));
    suffixes_.reset();
    return segments;
  }

 private:
  // 1 when NEW's byte at x equals OLD's at x + offset.
  int64_t agrees(int64_t x, int64_t offset) const {
    const int64_t o = x + offset;
    return o >= 0 && o < m_ && old_[o] == new_[x];
  }

  // The match at offset x of the current alignment (OLD offset x + offset).
  Lookup continuation(int64_t x, int64_t offset) const {
    const int64_t o = x + offset;
    if (o < 0 || o >= m_) return {0, 0};
    return {o, agreeing(x, o, 0, std::min<int64_t>(n_ - x, kMaxLookupLength))};
  }

  // Whether the alignment takes up again (kTrustedLength agreeing bytes)
  // within kMaxSkip bytes after x.
  bool resumesSoon(int64_t x, int64_t offset) const {
    for (int64_t j = 1; j <= kMaxSkip; ++j) {
      if (continuation(x + j, offset).length >= kTrustedLength) return true;
    }
    return false;
  }

  // Bytes in which NEW from x and OLD's suffix from o agree, from `known` on
  // (the first `known` bytes agree already), at most limit.
  int64_t agreeing(int64_t x, int64_t o, int64_t known, int64_t limit) const {
    const int64_t n = std::min(limit, m_ - o);
    if (known >= n) return n;
    return known + static_cast<int64_t>(commonPrefix(new_ + x + known, old_ + o + known,
                                                     static_cast<size_t>(n - known)));
  }

  // A filter of the kWindow-byte windows of OLD: a bit per hash, about four
  // bits per byte of OLD.
  void indexWindows() {
    unsigned bits = 16;
    while (bits < 36 && (uint64_t{1} << bits) < 4 * static_cast<uint64_t>(m_)) ++bits;
    windowShift_ = 64 - bits;
    windows_.assign(size_t{1} << (bits - 6), 0);
    for (int64_t i = 0; i + kWindow <= m_; ++i) {
      const uint64_t h = windowHash(old_ + i);
      windows_[h >> 6] |= uint64_t{1} << (h & 63);
    }
  }
  uint64_t windowHash(const uint8_t* bytes) const { return (loadWord(bytes) * 0x9E3779B97F4A7C15ull) >> windowShift_; }

  // False when NEW's kWindow bytes from x occur nowhere in OLD.
  bool mayStartMatch(int64_t x) const {
    if (x + kWindow > n_ || m_ < kWindow) return true;
    const uint64_t h = windowHash(new_ + x);
    return (windows_[h >> 6] >> (h & 63)) & 1;
  }

  // Where in the suffix array the suffixes of each first two bytes begin
  // (a one-byte suffix counts as its byte followed by 0).
  void indexBuckets() {
    buckets_.assign(kBuckets + 1, 0);
    for (int64_t i = 0; i + 1 < m_; ++i) ++buckets_[(old_[i] << 8 | old_[i + 1]) + 1];
    ++buckets_[(old_[m_ - 1] << 8) + 1];
    for (size_t v = 1; v <= kBuckets; ++v) buckets_[v] += buckets_[v - 1];
  }

  // The longest stretch of OLD equal to NEW from x: a binary search of the
  // suffix array, within the suffixes that begin with NEW's first two bytes,
  // in which the bytes both bounds share with NEW are not compared again.
  Lookup lookup(int64_t x) const {
    const int64_t limit = std::min<int64_t>(n_ - x, kMaxLookupLength);
    int64_t lo = 0;
    int64_t hi = m_ - 1;
    if (limit >= 2) {
      const size_t v = static_cast<size_t>(new_[x] << 8 | new_[x + 1]);
      const int64_t begin = buckets_[v];
      const int64_t end = buckets_[v + 1];
      if (begin < end) {
        lo = begin;
        hi = end - 1;
      } else {  // no suffix begins so: the best ones sort next to where they would be
        lo = std::max<int64_t>(begin - 1, 0);
        hi = std::min<int64_t>(begin, m_ - 1);
      }
    }
    int64_t loLength = agreeing(x, suffixes_[lo], 0, limit);
    int64_t hiLength = agreeing(x, suffixes_[hi], 0, limit);
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      const int64_t o = suffixes_[mid];
      const int64_t l = agreeing(x, o, std::min(loLength, hiLength), limit);
      if (l == limit) return {o, l};
      // The suffix sorts before NEW's bytes when it ends first or its next byte is smaller.
      if (o + l == m_ || old_[o + l] < new_[x + l]) {
        lo = mid;
        loLength = l;
      } else {
        hi = mid;
        hiLength = l;
      }
    }
    return loLength >= hiLength ? Lookup{suffixes_[lo], loLength} : Lookup{suffixes_[hi], hiLength};
  }

  const uint8_t* old_;
  const uint8_t* new_;
  int64_t m_;
  int64_t n_;
  std::unique_ptr<saidx_t[]> suffixes_;
  static constexpr size_t kBuckets = 65536;
  static constexpr int64_t kWindow = 8;
  std::vector<uint64_t> windows_;
  unsigned windowShift_ = 64;
  std::vector<int64_t> buckets_;
};

}  // namespace

std::vector<Segment> findApproximateSegments(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                                             const Progress& progress) {
  if (!suffixMatcherFits(oldData.size())) return {};
  return SuffixMatcher(oldData, newData).run(progress);
}

}  // namespace selfpatch::creator
