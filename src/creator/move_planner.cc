#include "creator/move_planner.h"

#include <algorithm>
#include <deque>

namespace selfpatch::creator {

namespace {

enum class State : uint8_t { kPending, kDone, kDropped };

struct Graph {
  std::vector<std::vector<uint32_t>> successors;    // u -> v: u runs before v
  std::vector<std::vector<uint32_t>> predecessors;  // the same edges, reversed
};

Graph conflicts(const std::vector<Move>& moves) {
  const size_t k = moves.size();
  Graph graph{std::vector<std::vector<uint32_t>>(k), std::vector<std::vector<uint32_t>>(k)};
  std::vector<uint32_t> bySource(k);
  for (uint32_t i = 0; i < k; ++i) bySource[i] = i;
  std::sort(bySource.begin(), bySource.end(),
            [&](uint32_t a, uint32_t b) { return moves[a].source < moves[b].source; });
  uint64_t longest = 0;
  for (const Move& m : moves) longest = std::max(longest, m.length);

  for (uint32_t v = 0; v < k; ++v) {
    const uint64_t begin = moves[v].destination;
    const uint64_t end = begin + moves[v].length;
    // Sources starting before end; those starting more than `longest` before
    // begin can't reach it.
    auto first = std::lower_bound(bySource.begin(), bySource.end(), end,
                                  [&](uint32_t u, uint64_t value) { return moves[u].source < value; });
    for (auto it = first; it != bySource.begin();) {
      uint32_t u = *--it;
      if (moves[u].source + longest <= begin) break;
      if (u != v && moves[u].source + moves[u].length > begin) {
        graph.successors[u].push_back(v);
        graph.predecessors[v].push_back(u);
      }
    }
  }
  return graph;
}

}  // namespace

MovePlan planMoves(const std::vector<Move>& moves) {
  const size_t k = moves.size();
  Graph graph = conflicts(moves);
  std::vector<State> state(k, State::kPending);
  std::vector<size_t> waiting(k);  // pending predecessors
  std::deque<uint32_t> ready;
  for (uint32_t v = 0; v < k; ++v) {
    waiting[v] = graph.predecessors[v].size();
    if (waiting[v] == 0) ready.push_back(v);
  }

  MovePlan plan;
  auto release = [&](uint32_t u) {
    for (uint32_t v : graph.successors[u]) {
      if (state[v] == State::kPending && --waiting[v] == 0) ready.push_back(v);
    }
  };
  std::vector<size_t> visited(k, 0);  // walk number that last visited a move
  size_t walk = 0;
  size_t settled = 0;
  uint32_t nextPending = 0;
  while (settled < k) {
    if (!ready.empty()) {
      uint32_t u = ready.front();
      ready.pop_front();
      state[u] = State::kDone;
      plan.order.push_back(moves[u]);
      ++settled;
      release(u);
      continue;
    }
    // Every pending move waits for another pending one: walk back along
    // pending predecessors until a move repeats, which closes a cycle.
    while (state[nextPending] != State::kPending) ++nextPending;
    ++walk;
    std::vector<uint32_t> path;
    uint32_t v = nextPending;
    while (visited[v] != walk) {
      visited[v] = walk;
      path.push_back(v);
      for (uint32_t u : graph.predecessors[v]) {
        if (state[u] == State::kPending) {
          v = u;
          break;
        }
      }
    }
    auto cycleStart = std::find(path.begin(), path.end(), v);
    uint32_t cheapest = *std::min_element(
        cycleStart, path.end(), [&](uint32_t a, uint32_t b) { return moves[a].length < moves[b].length; });
    state[cheapest] = State::kDropped;
    plan.dropped.push_back(moves[cheapest]);
    ++settled;
    release(cheapest);
  }
  return plan;
}

}  // namespace selfpatch::creator
