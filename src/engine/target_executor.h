// The target side of the 1.1 command loop: one call per command, in command order.
#pragma once

#include <cstdint>

namespace selfpatch {

class TargetExecutor {  // namespace selfpatch; one call per command, in command order
 public:
  virtual ~TargetExecutor() = default;
  virtual bool move(int64_t source, int64_t destination, int64_t length) = 0;
  virtual bool fill(int64_t offset, int64_t count, uint8_t value) = 0;
  virtual bool resize(int64_t size) = 0;
  virtual bool write(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) = 0;
  virtual bool add(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) = 0;  // bytes added mod 256 to the target's
  virtual bool finish() = 0;  // after the last command: every change on stable storage
};

}  // namespace selfpatch
