// Encodes the runs chosen by the DataRunChooser as format 1.1 commands:
// CMD_WRITE for NEW's bytes, CMD_ADD for the differences from the target's
// bytes, their fields in the command stream and the bytes they carry in the
// data stream.
//
// As for literal writes in format 1.0: the first command is placed
// absolutely, each later one relative to the end of the previous one, with
// the narrowest fields; a run longer than kMaxLiteral continues in commands
// at relative offset 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "creator/byte_sink.h"
#include "creator/code_shifts.h"
#include "creator/data_runs.h"
#include "creator/target_image.h"

namespace selfpatch::creator {

class DataEncoder {
 public:
  DataEncoder(ByteSink& commands, ByteSink& data, std::span<const uint8_t> newData, const TargetImage& target)
      : commands_(commands), data_(data), new_(newData), target_(target) {}

  // From now on an add run may go out as CMD_CODE_ADD over predicted code
  // or address tables (widened by a few bytes on each side to take in whole
  // instructions and words), in the form that leaves the fewest differences
  // that are not zero, where that is fewer than the add's; CMD_SHIFT_MAP
  // goes out before the first. oldData: what the target image reads from.
  void predictCode(const CodeShifts& shifts, std::span<const uint8_t> oldData) {
    shifts_ = &shifts;
    old_ = oldData;
  }

  // Runs arrive in increasing offset order, not overlapping.
  void encode(const DataRun& run);

  uint64_t writes() const { return writes_; }
  uint64_t writtenBytes() const { return writtenBytes_; }
  uint64_t adds() const { return adds_; }
  uint64_t addedBytes() const { return addedBytes_; }
  uint64_t codeAdds() const { return codeAdds_; }
  // The end of the last byte written or added, 0 when none was.
  uint64_t end() const { return position_; }

 private:
  ByteSink& commands_;
  ByteSink& data_;
  std::span<const uint8_t> new_;
  const TargetImage& target_;
  std::vector<uint8_t> scratch_;
  const CodeShifts* shifts_ = nullptr;
  std::span<const uint8_t> old_;
  bool mapWritten_ = false;
  uint64_t lastOldAddress_ = 0;  // the last code add's
  uint64_t codeAdds_ = 0;

  // Encodes run as code adds when they pay; false (nothing written) if not.
  bool encodeCode(const DataRun& run);
  // The OLD address of the target's bytes at begin; false when they come
  // from no address of OLD.
  bool oldAddressAt(uint64_t begin, uint64_t& oldAddress) const;
  // The differences of NEW's [begin, begin + count) (count <= kMaxLiteral)
  // from the target's bytes as prediction predicts them.
  void predictedDifferences(uint64_t begin, uint64_t count, const CodePrediction& prediction,
                            std::vector<uint8_t>& out);
  void putCommand(uint8_t kind, uint64_t begin, uint64_t count);
  bool started_ = false;
  uint64_t position_ = 0;
  uint64_t writes_ = 0;
  uint64_t writtenBytes_ = 0;
  uint64_t adds_ = 0;
  uint64_t addedBytes_ = 0;
};

}  // namespace selfpatch::creator
