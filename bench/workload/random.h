// A small seeded random source (SplitMix64) with integer-only helpers, so that
// the same seed gives the same workload with every compiler and C library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace selfpatch::bench {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n); n > 0.
  uint64_t below(uint64_t n) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
  }

  // Uniform in [lo, hi], both included.
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }

  // True with probability perMille / 1000.
  bool chance(unsigned perMille) { return below(1000) < perMille; }

  // Roughly log-uniform in [lo, hi]: a power-of-two band first, then a value
  // inside it, so that small values are as common per band as large ones.
  uint64_t logBetween(uint64_t lo, uint64_t hi) {
    unsigned loBit = 63 - static_cast<unsigned>(__builtin_clzll(lo | 1));
    unsigned hiBit = 63 - static_cast<unsigned>(__builtin_clzll(hi | 1));
    unsigned band = static_cast<unsigned>(between(loBit, hiBit));
    uint64_t bandLo = uint64_t{1} << band;
    uint64_t bandHi = band == 63 ? ~uint64_t{0} : (uint64_t{1} << (band + 1)) - 1;
    if (bandLo < lo) bandLo = lo;
    if (bandHi > hi) bandHi = hi;
    return between(bandLo, bandHi);
  }

  void fill(uint8_t* out, size_t n) {
    while (n >= 8) {
      uint64_t v = next();
      std::memcpy(out, &v, 8);
      out += 8;
      n -= 8;
    }
    if (n > 0) {
      uint64_t v = next();
      std::memcpy(out, &v, n);
    }
  }

 private:
  uint64_t state_;
};

}  // namespace selfpatch::bench
