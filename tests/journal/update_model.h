// Random updates for the journal's tests: an OLD file, a command list with
// overlapping moves both ways (shifts below and above the stashless bound,
// and past the length), fills, absolute and relative writes and adds, and
// size changes; NEW computed by a plain in-memory model of the commands.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "engine/code_prediction.h"
#include "engine/target_executor.h"
#include "support/payload11_builder.h"

namespace selfpatch::testing {

struct UpdateCommand {
  enum class Kind { kMove, kFill, kResize, kWrite, kAdd, kCodeAdd } kind;
  bool absolute = true;
  int64_t a = 0, b = 0, c = 0;  // move: source, destination, length; fill: offset, count; resize: size;
                                // write/add: offset
  uint8_t value = 0;            // fill
  Bytes data;                   // write/add
  CodeForm form = CodeForm::kInstructions;  // code add: form and OLD address (absolute offsets only)
  uint64_t oldAddress = 0;
};

struct Update {
  Bytes oldFile;
  Bytes newFile;
  std::vector<UpdateCommand> commands;
  // The shift map of the code adds (CMD_SHIFT_MAP before the first command).
  std::vector<Payload11Builder::Shift> shifts;
  // Adds of about addBytes in all (past the journal's add area bound when
  // large). With fewSteps, moves of at most 8 MiB with shifts of a few KiB
  // and of 1 MiB and more: few barriers on a large file.
  static Update random(uint64_t seed, int64_t size, int64_t addBytes, bool fewSteps = false);
  // Many small moves, as a patch between two builds of a program has: runs
  // of moves one directly after another, each shifting a few bytes to a few
  // KiB either way and mostly overlapping its own source, now and then a
  // write, add or fill between them, and a size change.
  static Update manyMoves(uint64_t seed, int64_t size, int moves);
  // Sends the commands to executor, then writeOut() and finish(); stops at
  // the first that fails.
  Outcome feed(TargetExecutor& executor) const;
  // The same update as a 1.1 payload; splitAdds: with the bytes of adds in
  // the add stream.
  Bytes payload(bool splitAdds = false) const;
};

// The commands applied to file in memory, by the format's rules (the code
// adds predicted through the engine's own predictCode over shifts).
Bytes applyModel(Bytes file, const std::vector<UpdateCommand>& commands,
                 const std::vector<Payload11Builder::Shift>& shifts = {});

// shifts as the applier holds them.
ShiftMap shiftMapOf(const std::vector<Payload11Builder::Shift>& shifts);

}  // namespace selfpatch::testing
