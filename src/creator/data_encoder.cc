#include "creator/data_encoder.h"

#include <algorithm>

#include "payload/format.h"

namespace selfpatch::creator {

void DataEncoder::encode(const DataRun& run) {
  for (uint64_t begin = run.begin; begin < run.end;) {
    const uint64_t count = std::min<uint64_t>(run.end - begin, kMaxLiteral);
    const uint64_t offset = started_ ? begin - position_ : begin;
    uint8_t command = narrowestWriteCommand(started_, offset, count);
    if (run.add) command = static_cast<uint8_t>(CMD_ADD | (command & 0x0F));
    commands_.putByte(command);
    commands_.putUint(offset, writeOffsetWidth(command));
    commands_.putUint(count - 1, writeLengthWidth(command));
    if (run.add) {
      DataRunChooser::differences(new_, target_, begin, begin + count, scratch_);
      data_.write(scratch_.data(), scratch_.size());
      ++adds_;
      addedBytes_ += count;
    } else {
      data_.write(new_.data() + begin, count);
      ++writes_;
      writtenBytes_ += count;
    }
    started_ = true;
    position_ = begin + count;
    begin += count;
  }
}

}  // namespace selfpatch::creator
