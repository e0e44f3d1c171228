// Planned moves, run in order on one buffer, give every destination what its
// source held before any move ran; cycles cost their cheapest move.
#include "creator/move_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

namespace selfpatch::creator {
namespace {

// Runs the moves on a buffer holding 0, 1, 2, ... and checks each
// destination against the original bytes of its source.
void expectOrderKeepsSources(const std::vector<Move>& planned) {
  uint64_t size = 0;
  for (const Move& m : planned) size = std::max({size, m.source + m.length, m.destination + m.length});
  std::vector<uint32_t> original(size);
  std::iota(original.begin(), original.end(), 0);
  std::vector<uint32_t> target = original;
  for (const Move& m : planned) {
    std::memmove(target.data() + m.destination, target.data() + m.source, m.length * sizeof(uint32_t));
  }
  for (const Move& m : planned) {
    EXPECT_TRUE(std::equal(target.begin() + m.destination, target.begin() + m.destination + m.length,
                           original.begin() + m.source))
        << "move " << m.source << " -> " << m.destination << " read a source already overwritten";
  }
}

TEST(MovePlannerTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Move> moves;
    std::vector<Move> dropped;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"overlapping itself", {{0, 10, 100}}, {}},
      {"chain of shifts up", {{0, 10, 100}, {100, 120, 100}, {200, 230, 100}}, {}},
      {"chain of shifts down", {{10, 0, 100}, {120, 100, 100}, {230, 200, 100}}, {}},
      {"swap, the shorter goes", {{0, 40, 40}, {40, 0, 30}, {100, 200, 10}}, {{40, 0, 30}}},
      {"three-cycle", {{0, 100, 100}, {100, 200, 80}, {200, 0, 100}}, {{100, 200, 80}}},
      {"one move in two cycles", {{0, 50, 50}, {50, 0, 30}, {80, 30, 20}}, {{50, 0, 30}, {80, 30, 20}}},
      {"two separate cycles",
       {{0, 10, 10}, {10, 0, 10}, {100, 120, 20}, {120, 100, 5}},
       {{0, 10, 10}, {120, 100, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovePlan plan = planMoves(c.moves);
    EXPECT_EQ(plan.dropped, c.dropped);
    EXPECT_EQ(plan.order.size() + plan.dropped.size(), c.moves.size());
    expectOrderKeepsSources(plan.order);
  }
}

TEST(MovePlannerTest, RandomMovesKeepTheirSources) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 200; ++round) {
    // Destinations: disjoint ranges in a file of 10000; sources anywhere.
    std::vector<Move> moves;
    uint64_t at = 0;
    while (true) {
      at += rng() % 300;
      uint64_t length = 1 + rng() % 800;
      if (at + length > 10000) break;
      moves.push_back({rng() % (10000 - length), at, length});
      at += length;
    }
    MovePlan plan = planMoves(moves);
    EXPECT_EQ(plan.order.size() + plan.dropped.size(), moves.size());
    expectOrderKeepsSources(plan.order);
  }
}

}  // namespace
}  // namespace selfpatch::creator
