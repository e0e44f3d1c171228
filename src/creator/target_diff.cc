#include "creator/target_diff.h"

#include <algorithm>

#include "creator/byte_compare.h"

namespace selfpatch::creator {

namespace {

class DifferencePass {
 public:
  DifferencePass(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                 const std::function<void(uint64_t, uint64_t)>& emit)
      : old_(oldData), new_(newData), emit_(emit) {}

  // NEW[begin, end) against the target's bytes there, which are reference[0, end - begin)
  // or, when reference is null, zero bytes.
  void compare(uint64_t begin, uint64_t end, const uint8_t* reference) {
    const uint8_t* bytes = new_.data();
    uint64_t p = begin;
    while (p < end) {
      const uint8_t* ref = reference ? reference + (p - begin) : nullptr;
      p += ref ? commonPrefix(bytes + p, ref, end - p) : zeroPrefix(bytes + p, end - p);
      if (p == end) break;
      uint64_t runBegin = p;
      if (reference) {
        while (p < end && bytes[p] != reference[p - begin]) ++p;
      } else {
        while (p < end && bytes[p] != 0) ++p;
      }
      emit_(runBegin, p);
    }
  }

  // NEW[begin, end) where no move wrote: OLD's bytes, then zeros past its end.
  void compareInPlace(uint64_t begin, uint64_t end) {
    const uint64_t oldEnd = std::min<uint64_t>(end, old_.size());
    if (begin < oldEnd) compare(begin, oldEnd, old_.data() + begin);
    compare(std::max<uint64_t>(begin, old_.size()), end, nullptr);
  }

 private:
  std::span<const uint8_t> old_;
  std::span<const uint8_t> new_;
  const std::function<void(uint64_t, uint64_t)>& emit_;
};

}  // namespace

void forEachDifference(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                       std::vector<Move> moves, const std::function<void(uint64_t, uint64_t)>& emit,
                       const Progress& progress) {
  std::sort(moves.begin(), moves.end(),
            [](const Move& a, const Move& b) { return a.destination < b.destination; });
  DifferencePass pass(oldData, newData, emit);
  const uint64_t n = newData.size();
  uint64_t p = 0;
  uint64_t nextReport = 0;
  // Compares up to `to` in steps, so that progress shows inside long
  // stretches too (a run cut at a step is joined again by the encoder).
  // moved: the stretch comes from OLD at this move's source.
  auto advance = [&](uint64_t to, const Move* moved) {
    while (p < to) {
      uint64_t step = std::min(to, p + kProgressStep);
      if (moved) {
        pass.compare(p, step, oldData.data() + moved->source + (p - moved->destination));
      } else {
        pass.compareInPlace(p, step);
      }
      p = step;
      if (p >= nextReport) {
        report(progress, "encoding", p, n);
        nextReport = p + kProgressStep;
      }
    }
  };
  for (const Move& m : moves) {
    advance(std::min(m.destination, n), nullptr);
    advance(std::min(m.destination + m.length, n), &m);
  }
  advance(n, nullptr);
  report(progress, "encoding", n, n);
}

}  // namespace selfpatch::creator
