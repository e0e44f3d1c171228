// An in-memory model of a target file under the payload's commands: the bytes,
// the size and the position that each command leaves. It is the reference the
// benchmark checks the applier against, so it states each effect directly
// (a move copies as if through a separate buffer, a write past the end grows
// the file with zero bytes) rather than the chunked way the applier works.
#pragma once

#include <cstdint>
#include <vector>

namespace selfpatch::bench {

class FileModel {
 public:
  // The step of a chunked backward move; it decides where such a move leaves
  // the position (just past its lowest chunk, the last one written).
  static constexpr int64_t kMoveChunk = int64_t{1} << 20;

  explicit FileModel(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // The source range must lie inside the file (std::out_of_range otherwise).
  void move(int64_t source, int64_t destination, int64_t length);
  void fill(int64_t offset, int64_t count, uint8_t value);
  void resize(int64_t size);
  // offset counts from the start when absolute, else from the position; the
  // start must not be negative (std::out_of_range otherwise).
  void write(bool absolute, int64_t offset, const uint8_t* data, uint32_t count);

  int64_t position() const { return position_; }
  int64_t size() const { return static_cast<int64_t>(bytes_.size()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> release() { return std::move(bytes_); }

 private:
  void growTo(int64_t size);

  std::vector<uint8_t> bytes_;
  int64_t position_ = 0;
};

}  // namespace selfpatch::bench
