// Progress of `selfpatch create` on a terminal: one line on standard error,
// rewritten in place as a step advances.
#pragma once

#include <cstdint>
#include <string>

namespace selfpatch::cli {

class ProgressMeter {
 public:
  // Shows nothing unless standard error is a terminal.
  ProgressMeter();
  ~ProgressMeter() { done(); }

  void update(const char* step, uint64_t done, uint64_t total);
  // Clears the line.
  void done();

 private:
  bool enabled_;
  bool shown_ = false;
  std::string step_;
  int percent_ = -1;
};

}  // namespace selfpatch::cli
