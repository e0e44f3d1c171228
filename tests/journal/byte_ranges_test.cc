// ByteRanges against a byte-per-byte model: every query over seeded-random
// sets built by adds that join, bridge, swallow and touch ranges, at random
// places or climbing from lower points, queried before and after the set's
// array is put in order, with sets cleared and dropped between rounds.
#include "journal/byte_ranges.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace selfpatch::journal {
namespace {

constexpr int64_t kSpan = 600;

// The model's pieces of [begin, end) that are (in true) or are not in it.
std::vector<std::pair<int64_t, int64_t>> pieces(const std::vector<bool>& model, int64_t begin, int64_t end,
                                                bool in) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t at = begin; at < end;) {
    if (model[at] != in) {
      ++at;
      continue;
    }
    int64_t from = at;
    while (at < end && model[at] == in) ++at;
    out.emplace_back(from, at);
  }
  return out;
}

void expectSame(const ByteRanges& set, const std::vector<bool>& model, std::mt19937& random) {
  // The queries first: ranges() puts the set's array in order.
  auto whole = pieces(model, 0, kSpan, true);
  ASSERT_EQ(set.count(), static_cast<int64_t>(whole.size()));
  EXPECT_EQ(set.empty(), whole.empty());
  std::uniform_int_distribution<int64_t> at(0, kSpan);
  for (int q = 0; q < 40; ++q) {
    int64_t b = at(random), e = at(random);
    if (b > e) std::swap(b, e);
    auto in = pieces(model, b, e, true), out = pieces(model, b, e, false);
    std::vector<std::pair<int64_t, int64_t>> got;
    set.intersect(b, e, [&](int64_t x, int64_t y) { got.emplace_back(x, y); });
    EXPECT_EQ(got, in) << b << ".." << e;
    got.clear();
    set.gaps(b, e, [&](int64_t x, int64_t y) { got.emplace_back(x, y); });
    EXPECT_EQ(got, out) << b << ".." << e;
    EXPECT_EQ(set.overlaps(b, e), !in.empty()) << b << ".." << e;
    EXPECT_EQ(set.covers(b, e), out.empty()) << b << ".." << e;
  }
  int64_t bytes = 0;
  for (auto [b, e] : whole) bytes += e - b;
  EXPECT_EQ(set.bytes(), bytes);
  if (random() % 2 == 0) {
    std::vector<std::pair<int64_t, int64_t>> listed(set.ranges().begin(), set.ranges().end());
    EXPECT_EQ(listed, whole);
  }
}

TEST(ByteRanges, MatchesAByteModel) {
  std::mt19937 random(20261217);
  std::vector<std::unique_ptr<ByteRanges>> sets;
  for (int round = 0; round < 60; ++round) {
    // Some sets live on across rounds, some are dropped or cleared.
    if (sets.size() < 4) sets.push_back(std::make_unique<ByteRanges>());
    ByteRanges& set = *sets[random() % sets.size()];
    set.clear();
    std::vector<bool> model(kSpan, false);
    // Short adds (many separate ranges) or long ones (swallowing several).
    int64_t longest = round % 3 == 0 ? 120 : 12;
    int64_t climb = 0;
    for (int n = 0; n < 80; ++n) {
      // Random places, or runs that climb from a random lower point (as the
      // sources of a patch's moves do).
      int64_t b = static_cast<int64_t>(random() % (kSpan - 1));
      if (round % 2 == 1) {
        climb = n % 10 == 0 ? b : std::min<int64_t>(kSpan - 1, climb + static_cast<int64_t>(random() % 20));
        b = climb;
      }
      int64_t e = std::min<int64_t>(kSpan, b + static_cast<int64_t>(random() % longest));
      // Now and then one that ends just where another range begins.
      if (n % 7 == 3 && !set.empty()) e = std::min<int64_t>(kSpan, std::max(b, set.ranges().rbegin()->first));
      set.add(b, e);
      for (int64_t i = b; i < e; ++i) model[i] = true;
      if (n % 20 == 19) expectSame(set, model, random);
    }
    expectSame(set, model, random);
    if (round % 5 == 4) sets.erase(sets.begin());
  }
}

}  // namespace
}  // namespace selfpatch::journal
