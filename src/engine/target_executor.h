// How the commands of a format 1.1 stream reach the target: one call per
// command, in command order, so that an executor can wrap another (record
// each step, say) without knowing the stream.
#pragma once

#include <cstdint>

#include "engine/code_prediction.h"
#include "payload/outcome.h"
#include "platform/file_stream.h"

namespace selfpatch {

// Carries out the commands of a 1.1 stream on the target, one call per
// command, in order. Each returns kDone or why it failed.
class TargetExecutor {
 public:
  virtual ~TargetExecutor() = default;
  virtual Outcome move(int64_t source, int64_t destination, int64_t length) = 0;
  virtual Outcome fill(int64_t offset, int64_t count, uint8_t value) = 0;
  virtual Outcome resize(int64_t size) = 0;
  virtual Outcome write(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) = 0;
  // code: for CMD_CODE_ADD, the prediction made on the target's bytes
  // before data is added; nullptr for CMD_ADD.
  virtual Outcome add(bool absolute, int64_t offset, uint32_t count, const uint8_t* data,
                      const CodePrediction* code) = 0;
  // After the last command, where finish() is not called at once: every
  // change the executor holds back written to the target's stream, none yet
  // synced (by default every command has written its change already).
  virtual Outcome writeOut() { return Outcome::kDone; }
  // After the last command (and writeOut, if called): every change on
  // stable storage.
  virtual Outcome finish() = 0;
};

// The plain executor: the target operations (target_operations.h) on the
// target's stream, with their position rules; finish() syncs the target, or
// only writes its changes out (Ending::kFlush: a scratch copy that is thrown
// away, whose bytes count and not whether they survive a power loss).
class PlainExecutor final : public TargetExecutor {
 public:
  enum class Ending { kSync, kFlush };
  explicit PlainExecutor(platform::FileStream& target, Ending ending = Ending::kSync)
      : target_(target), ending_(ending) {}
  Outcome move(int64_t source, int64_t destination, int64_t length) override;
  Outcome fill(int64_t offset, int64_t count, uint8_t value) override;
  Outcome resize(int64_t size) override;
  Outcome write(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) override;
  Outcome add(bool absolute, int64_t offset, uint32_t count, const uint8_t* data,
              const CodePrediction* code) override;
  Outcome finish() override;

 private:
  platform::FileStream& target_;
  Ending ending_;
};

}  // namespace selfpatch
