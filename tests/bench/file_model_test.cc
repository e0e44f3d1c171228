// The benchmark's in-memory model against a step-by-step rendering of how the
// applier carries out each command: moves chunk by chunk through a 1 MiB
// buffer, a backward chunk's destination positioned by growing the file with
// zero bytes first. Bytes, size and position must agree.
#include "workload/file_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

#include "workload/random.h"

namespace selfpatch::bench {
namespace {

// Runs the same moves through FileModel and through a small second implementation, ChunkedFile,
// starting both from one set of bytes and comparing the end states. The tests after the move table
// check single operations against sizes, positions and bytes worked out by hand. The state that
// links operations is the file position: a move, write or fill leaves it somewhere, and a relative
// write starts from there. The order of calls within a test therefore decides the expected
// numbers.
constexpr int64_t kChunk = int64_t{1} << 20;

// The target as the applier's operations leave it, one chunk at a time.
struct ChunkedFile {
  // May be shorter than position; the gap turns into zero bytes only when something is written
  // there.
  std::vector<uint8_t> bytes;
  int64_t position = 0;

  int64_t size() const { return static_cast<int64_t>(bytes.size()); }
  // Copies at most n bytes, fewer when the file ends first, and leaves position just after the
  // last byte read. buffer must already have room for n bytes.
  void readAt(int64_t at, std::vector<uint8_t>& buffer, int64_t n) {
    int64_t got = std::max<int64_t>(0, std::min(n, size() - at));
    std::memcpy(buffer.data(), bytes.data() + at, static_cast<size_t>(got));
    position = at + got;
  }
  void writeHere(const uint8_t* data, int64_t n) {
    if (position + n > size()) bytes.resize(static_cast<size_t>(position + n), 0);
    std::memcpy(bytes.data() + position, data, static_cast<size_t>(n));
    position += n;
  }
  void seekExtending(int64_t offset) {
    if (offset > size()) bytes.resize(static_cast<size_t>(offset), 0);
    position = offset;
  }
  void move(int64_t source, int64_t destination, int64_t length) {
    if (source == destination) return;
    std::vector<uint8_t> buffer(kChunk);
    // Moving to a higher offset goes from the last chunk down, so an overlapping destination never
    // overwrites source bytes still to be read. The final position is thus the end of the lowest
    // chunk, not of the whole range: 2.5 MiB is copied as 1, 1 and 0.5 MiB, ending at destination
    // + 0.5 MiB.
    if (source < destination) {
      for (int64_t remaining = length; remaining > 0;) {
        int64_t chunk = std::min(remaining, kChunk);
        remaining -= chunk;
        readAt(source + remaining, buffer, chunk);
        // The read has left position at the end of the source chunk, so it must be set again
        // before writing.
        seekExtending(destination + remaining);
        writeHere(buffer.data(), chunk);
      }
    } else {
      // Moving to a lower offset is the mirror case: ascending order keeps unread source intact,
      // and position ends at destination + length.
      for (int64_t done = 0; done < length;) {
        int64_t chunk = std::min(length - done, kChunk);
        readAt(source + done, buffer, chunk);
        position = destination + done;
        writeHere(buffer.data(), chunk);
        done += chunk;
      }
    }
  }
};

std::vector<uint8_t> noise(size_t n, uint64_t seed) {
  std::vector<uint8_t> bytes(n);
  Random rng(seed);
  rng.fill(bytes.data(), n);
  return bytes;
}

struct MoveCase {
  // Also becomes part of the generated test's name, so it must be unique and hold no spaces or
  // punctuation.
  const char* name;
  int64_t fileSize;
  int64_t source;
  int64_t destination;
  int64_t length;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class ModelMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(ModelMove, MatchesChunkedCopy) {
  const MoveCase& c = GetParam();
  std::vector<uint8_t> before = noise(static_cast<size_t>(c.fileSize), 7);
  FileModel model(before);
  ChunkedFile chunked{before, 0};
  model.move(c.source, c.destination, c.length);
  chunked.move(c.source, c.destination, c.length);
  EXPECT_EQ(model.size(), chunked.size());
  EXPECT_EQ(model.position(), chunked.position);
  // Compared inside EXPECT_TRUE so that a mismatch does not make GoogleTest print the contents of
  // multi-megabyte vectors.
  EXPECT_TRUE(model.bytes() == chunked.bytes);
  // And what a move means: the destination holds the source's old bytes.
  EXPECT_EQ(0, std::memcmp(model.bytes().data() + c.destination, before.data() + c.source,
                           static_cast<size_t>(c.length)));
}

// The shifts lie below, at and above one chunk, with lengths that are and are not chunk multiples.
// Two cases grow the file: BackwardGrowingFromInside by 70000 bytes, and
// BackwardHighestChunkPastTheEnd from 2 MiB + 10 to 5.5 MiB, with zeros left between the old end
// and 4 MiB.
INSTANTIATE_TEST_SUITE_P(
    Shifts, ModelMove,
    ::testing::Values(MoveCase{"BackwardSmallShiftSingleChunk", 3000, 100, 164, 2000},
                      MoveCase{"BackwardSmallShiftTwoAndAHalfChunks", 3 * kChunk, 1000, 1777, 5 * kChunk / 2},
                      MoveCase{"BackwardExactChunkMultiple", 3 * kChunk, 10, 4106, 2 * kChunk},
                      MoveCase{"BackwardShiftOfOneChunk", 4 * kChunk, 0, kChunk, 2 * kChunk + 5},
                      MoveCase{"BackwardShiftOverAChunk", 5 * kChunk, 3, kChunk + 900, 2 * kChunk},
                      MoveCase{"BackwardGrowingFromInside", 3 * kChunk, kChunk, kChunk + 70000, 2 * kChunk},
                      MoveCase{"BackwardHighestChunkPastTheEnd", 2 * kChunk + 10, 0, 4 * kChunk,
                               3 * kChunk / 2},
                      MoveCase{"ForwardSmallShift", 3 * kChunk, 700, 5, 5 * kChunk / 2},
                      MoveCase{"ForwardShiftOverAChunk", 4 * kChunk, kChunk + 77, 0, 2 * kChunk}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelMoveNoOp, EqualEndsOrEmptyLengthLeaveEverythingAlone) {
  std::vector<uint8_t> before = noise(5000, 3);
  FileModel model(before);
  model.write(true, 1234, before.data(), 10);  // position 1244
  std::vector<uint8_t> after = model.bytes();
  model.move(100, 100, 4000);
  model.move(100, 200, 0);
  model.move(100, 200, -5);
  EXPECT_EQ(model.position(), 1244);
  EXPECT_TRUE(model.bytes() == after);
}

TEST(ModelMoveSource, PastTheEndIsRefused) {
  FileModel model(noise(100, 1));
  // The source would end at 50 + 51 = 101, one byte beyond the 100-byte file.
  EXPECT_THROW(model.move(50, 60, 51), std::out_of_range);
}

TEST(ModelWrite, RelativeCountsFromWhereTheLastOperationLeftThePosition) {
  FileModel model(noise(3 * kChunk, 5));
  model.move(0, 1000, 5 * kChunk / 2);  // lowest chunk ends at 1000 + 0.5 MiB
  const uint8_t data[3] = {1, 2, 3};
  model.write(false, 0, data, 3);
  EXPECT_EQ(model.position(), 1000 + kChunk / 2 + 3);
  EXPECT_EQ(model.bytes()[1000 + kChunk / 2], 1);
  // Converted to int64_t, 2^64 - 10 is -10, so the write starts 10 bytes back and its single byte
  // moves the position on by 1.
  model.write(false, static_cast<int64_t>(~uint64_t{0} - 9), data, 1);  // 8-byte field: back by 10
  EXPECT_EQ(model.position(), 1000 + kChunk / 2 + 3 - 10 + 1);
}

TEST(ModelWrite, PastTheEndGrowsTheFileWithZeroBytes) {
  FileModel model(std::vector<uint8_t>(10, 0xAA));
  const uint8_t data[2] = {7, 8};
  model.write(true, 15, data, 2);
  EXPECT_EQ(model.bytes(), (std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                                 0, 0, 0, 0, 0, 7, 8}));
  EXPECT_EQ(model.position(), 17);
}

TEST(ModelFill, CountZeroOnlyPositionsAndNeverGrows) {
  FileModel model(std::vector<uint8_t>(10, 1));
  model.fill(30, 0, 0xFF);
  EXPECT_EQ(model.size(), 10);
  EXPECT_EQ(model.position(), 30);
  // Bytes 10 and 11 become the zero gap, 12 to 14 take the fill value, and the position ends at
  // 15. The earlier position of 30 has no effect, as the offset is absolute.
  model.fill(12, 3, 0xFF);
  EXPECT_EQ(model.bytes(), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(model.position(), 15);
}

TEST(ModelResize, LeavesThePositionEvenPastTheNewEnd) {
  FileModel model(std::vector<uint8_t>(100, 1));
  const uint8_t data[1] = {9};
  model.write(true, 90, data, 1);
  model.resize(50);
  EXPECT_EQ(model.size(), 50);
  EXPECT_EQ(model.position(), 91);
  model.write(false, 0, data, 1);  // lands at 91; 50..90 read as zero
  EXPECT_EQ(model.size(), 92);
  EXPECT_TRUE(
      std::all_of(model.bytes().begin() + 50, model.bytes().begin() + 91, [](uint8_t b) { return b == 0; }));
  // Growing keeps the position too: it stays at 92, where the one-byte write at 91 ended.
  model.resize(200);
  EXPECT_EQ(model.position(), 92);
  EXPECT_EQ(model.bytes()[199], 0);
}

}  // namespace
}  // namespace selfpatch::bench
