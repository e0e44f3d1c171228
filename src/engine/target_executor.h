// How the commands of a format 1.1 stream reach the target: one call per
// command, in command order, so that an executor can wrap another (record
// each step, say) without knowing the stream.
#pragma once

#include <cstdint>

namespace selfpatch {

class Patcher;

// Carries out the commands of a 1.1 stream on the target, one call per command, in order.
class TargetExecutor {
 public:
  virtual ~TargetExecutor() = default;
  virtual bool move(int64_t source, int64_t destination, int64_t length) = 0;
  virtual bool fill(int64_t offset, int64_t count, uint8_t value) = 0;
  virtual bool resize(int64_t size) = 0;
  virtual bool write(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) = 0;
  virtual bool add(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) = 0;
  // After the last command: every change on stable storage.
  virtual bool finish() = 0;
};

// The plain executor: the Patcher's target operations on its target stream,
// with their position rules and failure reasons (a false return has recorded
// why in the Patcher); finish() syncs the target.
class PatcherTargetExecutor final : public TargetExecutor {
 public:
  explicit PatcherTargetExecutor(Patcher& patcher) : patcher_(patcher) {}
  bool move(int64_t source, int64_t destination, int64_t length) override;
  bool fill(int64_t offset, int64_t count, uint8_t value) override;
  bool resize(int64_t size) override;
  bool write(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) override;
  bool add(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) override;
  bool finish() override;

 private:
  Patcher& patcher_;
};

}  // namespace selfpatch
