#include "creator/move_planner.h"

#include "payload/format.h"

#include <algorithm>
#include <cstddef>
#include <deque>

namespace selfpatch::creator {

namespace {

enum class State : uint8_t { kPending, kDone, kDropped };

constexpr size_t kRescueAttempts = 256;

struct Graph {
  std::vector<std::vector<uint32_t>> successors;    // u -> v: u runs before v
  std::vector<std::vector<uint32_t>> predecessors;  // the same edges, reversed
};

// The edges, found by a sweep over the destinations in increasing order:
// the sources that start before a destination and reach into it are kept in
// a heap by their end, the others that overlap it start inside it. Time is
// O(k log k) plus the number of edges.
Graph conflicts(const std::vector<Move>& moves) {
  const size_t k = moves.size();
  Graph graph{std::vector<std::vector<uint32_t>>(k), std::vector<std::vector<uint32_t>>(k)};
  auto sortedBy = [&](auto key) {
    std::vector<uint32_t> order(k);
    for (uint32_t i = 0; i < k; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    return order;
  };
  auto sourceEnd = [&](uint32_t u) { return moves[u].source + moves[u].length; };
  const std::vector<uint32_t> bySource = sortedBy([&](uint32_t u) { return moves[u].source; });
  const std::vector<uint32_t> byDestination = sortedBy([&](uint32_t u) { return moves[u].destination; });
  auto endsLater = [&](uint32_t a, uint32_t b) { return sourceEnd(a) > sourceEnd(b); };

  std::vector<uint32_t> covering;  // heap: sources starting before the destination, still reaching it
  size_t started = 0;              // bySource[0, started) have been put in the heap
  for (uint32_t v : byDestination) {
    const uint64_t begin = moves[v].destination;
    const uint64_t end = begin + moves[v].length;
    auto edge = [&](uint32_t u) {
      if (u == v) return;
      graph.successors[u].push_back(v);
      graph.predecessors[v].push_back(u);
    };
    for (; started < k && moves[bySource[started]].source < begin; ++started) {
      covering.push_back(bySource[started]);
      std::push_heap(covering.begin(), covering.end(), endsLater);
    }
    while (!covering.empty() && sourceEnd(covering.front()) <= begin) {
      std::pop_heap(covering.begin(), covering.end(), endsLater);
      covering.pop_back();
    }
    for (uint32_t u : covering) edge(u);
    for (size_t i = started; i < k && moves[bySource[i]].source < end; ++i) edge(bySource[i]);
  }
  return graph;
}

// Kahn's algorithm over the active moves. False when they hold a cycle.
bool orderActive(const Graph& graph, const std::vector<bool>& active, std::vector<uint32_t>& order) {
  const size_t k = active.size();
  std::vector<size_t> waiting(k, 0);
  std::deque<uint32_t> ready;
  size_t count = 0;
  for (uint32_t v = 0; v < k; ++v) {
    if (!active[v]) continue;
    ++count;
    for (uint32_t u : graph.predecessors[v]) waiting[v] += active[u];
    if (waiting[v] == 0) ready.push_back(v);
  }
  order.clear();
  while (!ready.empty()) {
    uint32_t u = ready.front();
    ready.pop_front();
    order.push_back(u);
    for (uint32_t v : graph.successors[u]) {
      if (active[v] && --waiting[v] == 0) ready.push_back(v);
    }
  }
  return order.size() == count;
}

// Whether move d, were it active, would lie on a cycle: whether the active
// moves that must run after d lead back to d. reached[] marks the moves seen
// with `mark`.
bool closesCycle(const Graph& graph, const std::vector<bool>& active, uint32_t d,
                 std::vector<size_t>& reached, size_t mark) {
  std::vector<uint32_t> pending{d};
  while (!pending.empty()) {
    uint32_t u = pending.back();
    pending.pop_back();
    for (uint32_t v : graph.successors[u]) {
      if (v == d) return true;
      if (active[v] && reached[v] != mark) {
        reached[v] = mark;
        pending.push_back(v);
      }
    }
  }
  return false;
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

  std::vector<uint32_t> order;
  std::vector<uint32_t> dropped;
  auto release = [&](uint32_t u) {
    for (uint32_t v : graph.successors[u]) {
      if (state[v] == State::kPending && --waiting[v] == 0) ready.push_back(v);
    }
  };
  std::vector<size_t> visited(k, 0);  // walk number that last visited a move
  size_t walk = 0;
  uint32_t nextPending = 0;
  while (order.size() + dropped.size() < k) {
    if (!ready.empty()) {
      uint32_t u = ready.front();
      ready.pop_front();
      state[u] = State::kDone;
      order.push_back(u);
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
    dropped.push_back(cheapest);
    release(cheapest);
  }

  // A move given up for one cycle may have been on another one that a later
  // choice broke: take each back, longest first, unless it closes a cycle
  // among the moves kept. The longest kRescueAttempts are tried, which
  // bounds the time where very many moves were given up.
  std::stable_sort(dropped.begin(), dropped.end(),
                   [&](uint32_t a, uint32_t b) { return moves[a].length > moves[b].length; });
  MovePlan plan;
  std::vector<bool> active(k);
  for (uint32_t v = 0; v < k; ++v) active[v] = state[v] == State::kDone;
  std::vector<size_t> reached(k, 0);  // attempt number that last reached a move
  for (size_t attempt = 0; attempt < dropped.size(); ++attempt) {
    const uint32_t d = dropped[attempt];
    if (attempt < kRescueAttempts && !closesCycle(graph, active, d, reached, attempt + 1)) {
      active[d] = true;
    } else {
      plan.dropped.push_back(moves[d]);
    }
  }
  orderActive(graph, active, order);
  for (uint32_t u : order) plan.order.push_back(moves[u]);
  return plan;
}

uint64_t putMoves(const std::vector<Move>& order, ByteSink& commands, uint64_t& size) {
  uint64_t moved = 0;
  for (const Move& m : order) {
    commands.putByte(CMD_MOVE);
    commands.putUint(m.source, 8);
    commands.putUint(m.destination, 8);
    commands.putUint(m.length, 8);
    size = std::max(size, m.destination + m.length);
    moved += m.length;
  }
  return moved;
}

}  // namespace selfpatch::creator
