// The target as the moves leave it, read without making it: each byte of a
// move's destination is OLD's byte at the move's source, every other offset
// below OLD's size still holds OLD's byte, and offsets past it read as zero.
// This is what a difference-coded write adds its bytes to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "creator/move_planner.h"

namespace selfpatch::creator {

class TargetImage {
 public:
  // moves: the moves that run (their destinations don't overlap).
  TargetImage(std::span<const uint8_t> oldData, std::vector<Move> moves);

  // The target's bytes from offset on: a pointer into OLD that holds for the
  // returned count of bytes (at least 1), or nullptr for that many zero bytes.
  const uint8_t* at(uint64_t offset, uint64_t& count) const;

  // Copies the target's bytes [offset, offset + n) to out.
  void read(uint64_t offset, uint64_t n, uint8_t* out) const;

 private:
  std::span<const uint8_t> old_;
  std::vector<Move> moves_;  // by destination
};

}  // namespace selfpatch::creator
