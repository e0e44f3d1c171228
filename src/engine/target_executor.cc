#include "engine/target_executor.h"

#include "payload/patcher.h"

namespace selfpatch {

bool PatcherTargetExecutor::move(int64_t source, int64_t destination, int64_t length) {
  return patcher_.moveRange(source, destination, length);
}

bool PatcherTargetExecutor::fill(int64_t offset, int64_t count, uint8_t value) {
  return patcher_.fillRange(offset, count, value);
}

bool PatcherTargetExecutor::resize(int64_t size) { return patcher_.setSize(size); }

bool PatcherTargetExecutor::write(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) {
  return patcher_.writeLiteral(absolute, offset, count, data);
}

bool PatcherTargetExecutor::add(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) {
  return patcher_.addLiteral(absolute, offset, count, data);
}

bool PatcherTargetExecutor::finish() {
  return patcher_.targetStream->sync() || patcher_.fail(Patcher::Failure::kTargetIo);
}

}  // namespace selfpatch
