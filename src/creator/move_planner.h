// Move planning: the order in which the target moves its own bytes.
//
// Every move reads its source from the target as the moves before it left
// it, so a move must not run after another one has written over its source.
// The moves form a conflict graph (an edge u -> v when v's destination
// overlaps u's source: u has to read before v writes) and run in a
// topological order of it. A cycle has no such order; each one is broken by
// giving up its cheapest (shortest) move, whose bytes are then written as
// literals. Afterwards each move given up is taken back if it closes no
// cycle among the moves kept (it may have been on a cycle that a later
// choice broke as well). A move that overlaps itself is no conflict: the applier
// copies overlapping ranges correctly.
#pragma once

#include <cstdint>
#include <vector>

#include "creator/byte_sink.h"

namespace selfpatch::creator {

struct Move {
  uint64_t source;
  uint64_t destination;
  uint64_t length;
  friend bool operator==(const Move&, const Move&) = default;
};

struct MovePlan {
  std::vector<Move> order;    // the moves to run, in this order
  std::vector<Move> dropped;  // moves given up to break cycles, longest first
};

// Plans moves whose destinations don't overlap each other.
MovePlan planMoves(const std::vector<Move>& moves);

// Puts one CMD_MOVE per move of order into commands. Returns the bytes moved;
// size, the target's size, grows to what the moves leave.
uint64_t putMoves(const std::vector<Move>& order, ByteSink& commands, uint64_t& size);

}  // namespace selfpatch::creator
