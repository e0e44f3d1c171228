// Makes a pair of files like the full-size workload for the creator's
// benchmark: OLD of about 395 MB, and NEW with 4 insertions and about 1.25
// million scattered small changes (half of them 48 bytes or shorter, none
// longer than 65,536; every changed byte differs from OLD's). Deterministic
// for a seed.
//
// Prints, as key=value lines, the change set and the smallest payload that
// carries it: every changed run and every insertion as one relative literal
// write with the narrowest fields (the first one absolute), split at 65,536
// bytes, plus the 4 moves that open room for the insertions, 5 verification
// records, the header, CMD_END and the trailer.
//
// Usage: make_pair OLD NEW [--size BYTES] [--changes N] [--seed N]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Random {
  uint64_t state;
  uint64_t next() {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Content like a packed archive: stretches of incompressible bytes (packed
// assets) between stretches of tables and text that compress well.
void fillContent(Random& rng, uint8_t* out, size_t n) {
  size_t i = 0;
  while (i < n) {
    size_t stretch = std::min<size_t>(n - i, 512 + rng.below(8192));
    if (rng.below(10) < 6) {
      for (size_t j = 0; j < stretch; ++j) out[i + j] = static_cast<uint8_t>(rng.next());
    } else {
      uint32_t record = static_cast<uint32_t>(rng.next());
      for (size_t j = 0; j < stretch; ++j) {
        if (j % 16 == 0 && rng.below(4) == 0) record += static_cast<uint32_t>(rng.below(7));
        out[i + j] = static_cast<uint8_t>(j % 16 < 4 ? record >> (8 * (j % 4)) : "name=value;  \n"[j % 14]);
      }
    }
    i += stretch;
  }
}

uint64_t changeLength(Random& rng) {
  uint64_t roll = rng.below(1000);
  if (roll < 500) return 1 + rng.below(48);
  if (roll < 998) return 49 + rng.below(72);
  return static_cast<uint64_t>(
      std::exp(std::log(121.0) + rng.unit() * (std::log(65536.0) - std::log(121.0))));
}

unsigned width(uint64_t v) { return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8; }

struct Run {
  uint64_t begin;  // in NEW
  uint64_t length;
};

bool writeFile(const char* path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_pair OLD NEW [--size BYTES] [--changes N] [--seed N]\n");
    return 2;
  }
  uint64_t size = 395ull << 20;
  uint64_t changes = 1250000;
  uint64_t seed = 6;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--size")
      size = value;
    else if (name == "--changes")
      changes = value;
    else if (name == "--seed")
      seed = value;
  }
  Random rng{seed};
  std::vector<uint8_t> old(size);
  fillContent(rng, old.data(), old.size());

  // Changed runs in OLD, in order, with gaps drawn around the mean that fills the file.
  std::vector<uint64_t> lengths(changes);
  uint64_t changedBytes = 0;
  for (auto& length : lengths) changedBytes += (length = changeLength(rng));
  const double meanGap = static_cast<double>(size - changedBytes) / static_cast<double>(changes + 1);
  std::vector<Run> runs;  // OLD coordinates for now
  uint64_t at = 0;
  for (uint64_t length : lengths) {
    at += 1 + static_cast<uint64_t>(-std::log(1.0 - rng.unit()) * (meanGap - 1));
    if (at + length + 1 > size) break;
    runs.push_back({at, length});
    at += length;
  }
  // Four insertions, each in the middle of a wide gap between changed runs.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> insertions;
  while (insertions.size() < 4) {
    size_t i = rng.below(runs.size() - 1);
    uint64_t gapBegin = runs[i].begin + runs[i].length, gapEnd = runs[i + 1].begin;
    if (gapEnd - gapBegin < 64) continue;
    bool taken = false;
    for (auto& [point, bytes] : insertions) taken = taken || (point > gapBegin && point < gapEnd);
    if (taken) continue;
    std::vector<uint8_t> bytes(static_cast<size_t>((1u << 20) + rng.below(3u << 20)));
    fillContent(rng, bytes.data(), bytes.size());
    insertions.emplace_back(gapBegin + (gapEnd - gapBegin) / 2, std::move(bytes));
  }
  std::sort(insertions.begin(), insertions.end(), [](auto& a, auto& b) { return a.first < b.first; });

  // NEW: OLD with every changed byte altered and the insertions in place;
  // runs (changed and inserted) in NEW coordinates.
  std::vector<uint8_t> next;
  next.reserve(size + (16u << 20));
  std::vector<Run> newRuns;
  size_t insertion = 0;
  uint64_t copied = 0;  // OLD bytes copied so far
  auto copyTo = [&](uint64_t end) {
    next.insert(next.end(), old.begin() + static_cast<std::ptrdiff_t>(copied),
                old.begin() + static_cast<std::ptrdiff_t>(end));
    copied = end;
  };
  for (const Run& run : runs) {
    while (insertion < insertions.size() && insertions[insertion].first < run.begin) {
      copyTo(insertions[insertion].first);
      const auto& bytes = insertions[insertion].second;
      newRuns.push_back({next.size(), bytes.size()});
      next.insert(next.end(), bytes.begin(), bytes.end());
      ++insertion;
    }
    copyTo(run.begin);
    newRuns.push_back({next.size(), run.length});
    for (uint64_t i = 0; i < run.length; ++i)
      next.push_back(old[run.begin + i] ^ static_cast<uint8_t>(1 + rng.below(255)));
    copied += run.length;
  }
  copyTo(size);

  // The smallest payload for this change set.
  uint64_t literal = 0, commandBytes = 0, writes = 0, short48 = 0, position = 0;
  bool first = true;
  for (const Run& run : newRuns) {
    literal += run.length;
    short48 += run.length <= 48;
    for (uint64_t done = 0; done < run.length;) {
      uint64_t count = std::min<uint64_t>(run.length - done, 65536);
      uint64_t offset = first ? run.begin + done : run.begin + done - position;
      commandBytes += 1 + width(offset) + (count > 256 ? 2 : 1);
      position = run.begin + done + count;
      done += count;
      first = false;
      ++writes;
    }
  }
  const uint64_t fixed = 16 + 8 + 1 + 5 * 49 + insertions.size() * 25;
  if (!writeFile(argv[1], old) || !writeFile(argv[2], next)) {
    std::fprintf(stderr, "make_pair: cannot write the files\n");
    return 1;
  }
  std::printf("old_size=%llu\nnew_size=%llu\nchanged_runs=%llu\nruns_48_or_shorter=%llu\ninsertions=%zu\n",
              (unsigned long long)old.size(), (unsigned long long)next.size(),
              (unsigned long long)runs.size(), (unsigned long long)short48, insertions.size());
  std::printf("literal_bytes=%llu\nwrite_commands=%llu\ncommand_bytes=%llu\nminimum_payload=%llu\n",
              (unsigned long long)literal, (unsigned long long)writes, (unsigned long long)commandBytes,
              (unsigned long long)(literal + commandBytes + fixed));
  return 0;
}
