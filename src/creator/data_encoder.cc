#include "creator/data_encoder.h"

#include <algorithm>

#include "payload/format.h"

namespace selfpatch::creator {

void DataEncoder::putCommand(uint8_t kind, uint64_t begin, uint64_t count) {
  const uint64_t offset = started_ ? begin - position_ : begin;
  uint8_t command = narrowestWriteCommand(started_, offset, count);
  command = static_cast<uint8_t>(kind | (command & 0x0F));
  commands_.putByte(command);
  commands_.putUint(offset, writeOffsetWidth(command));
  commands_.putUint(count - 1, writeLengthWidth(command));
}

void DataEncoder::encode(const DataRun& given) {
  DataRun run = given;
  // A code add before may have taken in the first bytes (and made them NEW's).
  if (started_) run.begin = std::max(run.begin, position_);
  if (run.begin >= run.end) return;
  if (run.add && shifts_ && encodeCode(run)) return;
  for (uint64_t begin = run.begin; begin < run.end;) {
    const uint64_t count = std::min<uint64_t>(run.end - begin, kMaxLiteral);
    putCommand(run.add ? CMD_ADD : CMD_WRITE, begin, count);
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

bool DataEncoder::predictedDifferences(uint64_t begin, uint64_t end, std::vector<uint8_t>& out,
                                       uint64_t& oldAddress) {
  uint64_t run;
  const uint8_t* base = target_.at(begin, run);
  if (!base || !shifts_->oldAddress(static_cast<uint64_t>(base - old_.data()), oldAddress)) return false;
  const uint64_t count = end - begin;
  out.resize(count);
  target_.read(begin, count, out.data());
  selfpatch::predictCode(out.data(), static_cast<uint32_t>(count), oldAddress, shifts_->map());
  for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(new_[begin + i] - out[i]);
  return true;
}

bool DataEncoder::encodeCode(const DataRun& run) {
  // Whole instructions: the opcode of a field may lie up to 6 bytes before
  // the run's first difference, and the field run up to 3 bytes past its last.
  constexpr uint64_t kBefore = 6, kAfter = 3;
  // What a code add costs beyond an add: its address, about 2 bytes.
  constexpr uint64_t kAddressCost = 2;
  const uint64_t floor = started_ ? position_ : 0;
  const uint64_t begin = std::max(floor, run.begin >= kBefore ? run.begin - kBefore : 0);
  const uint64_t end = std::min<uint64_t>(new_.size(), run.end + kAfter);
  if (end <= run.begin) return false;

  uint64_t plain = 0;
  DataRunChooser::differences(new_, target_, run.begin, run.end, scratch_);
  for (uint8_t b : scratch_) plain += b != 0;

  struct Piece {
    uint64_t begin, count, oldAddress;
    std::vector<uint8_t> differences;
  };
  std::vector<Piece> pieces;
  uint64_t predicted = 0;
  for (uint64_t at = begin; at < end;) {
    Piece piece{at, std::min<uint64_t>(end - at, kMaxLiteral), 0, {}};
    if (!predictedDifferences(at, at + piece.count, piece.differences, piece.oldAddress)) return false;
    const uint64_t from = pieces.empty() ? lastOldAddress_ : pieces.back().oldAddress;
    const int64_t delta = static_cast<int64_t>(piece.oldAddress - from);
    if (delta >= (int64_t{1} << 61) || delta <= -(int64_t{1} << 61)) return false;
    for (uint8_t b : piece.differences) predicted += b != 0;
    predicted += kAddressCost;
    at += piece.count;
    pieces.push_back(std::move(piece));
  }
  if (predicted >= plain) return false;

  if (!mapWritten_) {
    shifts_->write(commands_);
    mapWritten_ = true;
  }
  for (const Piece& piece : pieces) {
    putCommand(CMD_CODE_ADD, piece.begin, piece.count);
    const int64_t delta = static_cast<int64_t>(piece.oldAddress - lastOldAddress_);
    putVarint(commands_, (static_cast<uint64_t>(delta) << 1) ^ static_cast<uint64_t>(delta >> 63));
    lastOldAddress_ = piece.oldAddress;
    data_.write(piece.differences.data(), piece.differences.size());
    ++adds_;
    ++codeAdds_;
    addedBytes_ += piece.count;
    started_ = true;
    position_ = piece.begin + piece.count;
  }
  return true;
}

}  // namespace selfpatch::creator
