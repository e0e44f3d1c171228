// FileStream against the C runtime's own buffered stream: the same random
// sequences of operations must give the same results, positions and bytes.
#include "platform/file_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

#include "platform/posix_text.h"
#include "platform/raw_file.h"
#include "support/payload_builder.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

using platform::FileStream;
using Origin = FileStream::Origin;

// The reference: a stdio stream with the same operations.
class StdioStream {
 public:
  explicit StdioStream(const std::string& path) : file_(std::fopen(path.c_str(), "rb+")) {}
  ~StdioStream() {
    if (file_) std::fclose(file_);
  }
  bool seek(int64_t offset, Origin origin) {
    int whence = origin == Origin::kStart ? SEEK_SET : origin == Origin::kCurrent ? SEEK_CUR : SEEK_END;
    return fseeko(file_, offset, whence) == 0;
  }
  int64_t tell() { return ftello(file_); }
  size_t read(void* b, size_t n) { return std::fread(b, 1, n, file_); }
  size_t write(const void* b, size_t n) { return std::fwrite(b, 1, n, file_); }
  bool putByte(uint8_t v) { return std::fputc(v, file_) != EOF; }
  bool flush() { return std::fflush(file_) == 0; }
  bool seekDescriptor(int64_t offset) { return flush() && lseek(fileno(file_), offset, SEEK_SET) == offset; }
  bool setSize(int64_t size) { return flush() && ftruncate(fileno(file_), size) == 0; }
  bool close() {
    bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
  }

 private:
  FILE* file_;
};

// One random operation sequence, replayed identically on any stream type.
// Between a read and a write a seek comes first, as update streams require.
struct Trace {
  std::vector<int64_t> observations;
};

template <class Stream>
Trace replay(Stream& s, uint64_t seed, int64_t scale) {
  std::mt19937_64 random(seed);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
  Trace trace;
  for (int i = 0; i < 400; ++i) {
    int op = static_cast<int>(pick(0, 9));
    bool ok = true;
    switch (op) {
      case 0:
        ok = s.seek(pick(0, scale), Origin::kStart);
        break;
      case 1:
        ok = s.seek(pick(-scale / 4, scale / 4), Origin::kCurrent);
        break;
      case 2:
        ok = s.seek(pick(-scale / 2, 100), Origin::kEnd);
        break;
      case 3: {
        Bytes b(static_cast<size_t>(pick(0, pick(0, 1) ? 300 : scale)));
        size_t got = s.read(b.data(), b.size());
        trace.observations.push_back(static_cast<int64_t>(got));
        for (size_t k = 0; k < got; k += 97) trace.observations.push_back(b[k]);
        if (got) trace.observations.push_back(b[got - 1]);
        ok = s.seek(0, Origin::kCurrent);
        break;
      }
      case 4:
      case 5: {
        Bytes b =
            patternBytes(static_cast<size_t>(pick(1, pick(0, 3) ? 200 : scale)), static_cast<uint32_t>(i));
        ok = s.write(b.data(), b.size()) == b.size() && s.seek(0, Origin::kCurrent);
        break;
      }
      case 6:
        ok = s.putByte(static_cast<uint8_t>(i)) && s.seek(0, Origin::kCurrent);
        break;
      case 7:
        ok = s.flush();
        break;
      case 8:
        ok = s.setSize(pick(0, scale));
        break;
      case 9:  // a descriptor seek followed by a byte put, as growing a file does
        ok = s.seekDescriptor(pick(0, scale)) && s.putByte(0) && s.flush() && s.seek(0, Origin::kCurrent);
        break;
    }
    trace.observations.push_back(op * 10 + ok);
    trace.observations.push_back(s.tell());
  }
  trace.observations.push_back(s.close());
  return trace;
}

// Replays the same operations on the runtime stream over one copy of initial
// and on a FileStream over another: both must observe the same and leave the
// same bytes. replay(stream) is called once with each.
template <class Replay>
void expectLikeTheRuntimeStream(TempDir& dir, const Bytes& initial, Replay replay) {
  std::string a = dir.file("a"), b = dir.file("b");
  writeFile(a, initial);
  writeFile(b, initial);
  StdioStream reference(a);
  Trace expected = replay(reference);
  auto stream = FileStream::open(platform::decodeLocale(b), L"rb+");
  ASSERT_TRUE(stream);
  Trace actual = replay(*stream);
  ASSERT_EQ(actual.observations, expected.observations);
  ASSERT_TRUE(readFile(a) == readFile(b));
}

TEST(FileStream, BehavesLikeTheRuntimeStream) {
  TempDir dir;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    // Small files, and some that span several windows.
    int64_t scale = seed % 4 == 0 ? 3 * static_cast<int64_t>(FileStream::kWindowSize) : 5000;
    Bytes initial = patternBytes(static_cast<size_t>(seed * 997 % scale), static_cast<uint32_t>(seed));
    expectLikeTheRuntimeStream(dir, initial, [&](auto& s) { return replay(s, seed, scale); });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Short writes and reads clustered in three windows, visited in turn or at
// random, with gaps: the two write-back windows and their reuse.
template <class Stream>
Trace replayClustered(Stream& s, uint64_t seed) {
  std::mt19937_64 random(seed);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
  const int64_t window = static_cast<int64_t>(FileStream::kWindowSize);
  Trace trace;
  for (int i = 0; i < 600; ++i) {
    int64_t at = (seed % 2 ? (i / 3) % 3 : pick(0, 2)) * window + pick(-300, 6000);
    bool ok = s.seek(std::max<int64_t>(at, 0), Origin::kStart);
    int op = static_cast<int>(pick(0, 9));
    if (op < 6) {
      Bytes b = patternBytes(static_cast<size_t>(pick(1, 400)), static_cast<uint32_t>(i));
      ok = ok && s.write(b.data(), b.size()) == b.size();
    } else if (op < 9) {
      Bytes b(static_cast<size_t>(pick(1, 3000)));
      size_t got = s.read(b.data(), b.size());
      trace.observations.push_back(static_cast<int64_t>(got));
      for (size_t k = 0; k < got; k += 13) trace.observations.push_back(b[k]);
    } else {
      ok = ok && (pick(0, 1) ? s.flush() : s.setSize(pick(0, 3 * window)));
    }
    ok = ok && s.seek(0, Origin::kCurrent);
    trace.observations.push_back(ok);
    trace.observations.push_back(s.tell());
  }
  trace.observations.push_back(s.close());
  return trace;
}

TEST(FileStream, WritesAlternatingBetweenWindowsBehaveLikeTheRuntimeStream) {
  TempDir dir;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Bytes initial = patternBytes(static_cast<size_t>(seed * 300000), static_cast<uint32_t>(seed));
    expectLikeTheRuntimeStream(dir, initial, [&](auto& s) { return replayClustered(s, seed); });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Runs of short moves, as a created patch makes them: small reads walking
// up one or two source regions (served from the read block), each copied to a
// destination a little above or below, so that written-back windows, direct
// writes and new sizes change the file beneath a block that is still held.
template <class Stream>
Trace replayShortMoves(Stream& s, uint64_t seed) {
  std::mt19937_64 random(seed);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
  const int64_t window = static_cast<int64_t>(FileStream::kWindowSize);
  const int64_t block = static_cast<int64_t>(FileStream::kReadBlockSize);
  int64_t source[2] = {pick(0, window), pick(window, 3 * window)};
  Trace trace;
  for (int i = 0; i < 3000; ++i) {
    int64_t& from = source[seed % 2 ? i % 2 : 0];
    Bytes b(static_cast<size_t>(pick(1, 900)));
    bool ok = s.seek(from, Origin::kStart);
    size_t got = s.read(b.data(), b.size());
    trace.observations.push_back(static_cast<int64_t>(got));
    for (size_t k = 0; k < got; k += 31) trace.observations.push_back(b[k]);
    // Destinations close enough to land in the block just read, or a window away.
    int64_t to = std::max<int64_t>(0, from + (pick(0, 1) ? pick(-block, block) : pick(-window, window)));
    ok = ok && s.seek(to, Origin::kStart) && s.write(b.data(), got) == got;
    from += static_cast<int64_t>(b.size()) + pick(0, 64);
    switch (pick(0, 60)) {
      case 0:
        ok = ok && s.flush();
        break;
      case 1:
        ok = ok && s.setSize(pick(window, 4 * window));
        break;
      case 2: {  // a write of a window or more goes straight to the file
        Bytes big = patternBytes(static_cast<size_t>(window + pick(0, block)), static_cast<uint32_t>(i));
        ok = ok && s.seek(std::max<int64_t>(0, from - pick(0, window)), Origin::kStart) &&
             s.write(big.data(), big.size()) == big.size();
        break;
      }
    }
    ok = ok && s.seek(0, Origin::kCurrent);
    trace.observations.push_back(ok);
    trace.observations.push_back(s.tell());
  }
  trace.observations.push_back(s.close());
  return trace;
}

TEST(FileStream, RunsOfShortMovesBehaveLikeTheRuntimeStream) {
  TempDir dir;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    Bytes initial = patternBytes(static_cast<size_t>(3 * FileStream::kWindowSize + seed * 1000),
                                 static_cast<uint32_t>(seed));
    expectLikeTheRuntimeStream(dir, initial, [&](auto& s) { return replayShortMoves(s, seed); });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Counts the reads that reach the file.
class CountingFile final : public platform::FileIo {
 public:
  CountingFile(std::unique_ptr<platform::FileIo> file, int& reads) : file_(std::move(file)), reads_(reads) {}
  int64_t readAt(int64_t offset, void* buffer, size_t n) override {
    ++reads_;
    return file_->readAt(offset, buffer, n);
  }
  bool writeAt(int64_t offset, const void* buffer, size_t n) override { return file_->writeAt(offset, buffer, n); }
  int64_t size() override { return file_->size(); }
  bool truncate(int64_t size) override { return file_->truncate(size); }
  bool sync() override { return file_->sync(); }
  bool close() override { return file_->close(); }
  int descriptor() const override { return file_->descriptor(); }

 private:
  std::unique_ptr<platform::FileIo> file_;
  int& reads_;
};

// Runs of small reads in one part of the file and in two taken in turns (a
// move's source and the bytes under the adds after it): a few file reads per
// run - its first read, one per block, one for a read across a block's end -
// where each small read would otherwise be one.
TEST(FileStream, RunsOfSmallReadsInTwoPartsOfTheFileKeepABlockEach) {
  TempDir dir;
  const int64_t block = static_cast<int64_t>(FileStream::kReadBlockSize);
  const Bytes initial = patternBytes(static_cast<size_t>(8 * block), 7);
  writeFile(dir.file("f"), initial);
  struct Case {
    const char* name;
    std::vector<int64_t> starts;  // one run of reads from each, taken in turns
    int maxReads;
  } cases[] = {
      {"one run", {block / 2}, 4},
      {"two runs", {block / 2, 5 * block + 10}, 2 * 4},
      {"two runs, one block shared", {100, block / 2}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    auto raw = platform::RawFile::open(platform::decodeLocale(dir.file("f")), platform::RawFile::Access::kReadWrite);
    ASSERT_TRUE(raw);
    auto stream = FileStream::over(std::make_unique<CountingFile>(std::move(raw), reads), true);
    ASSERT_TRUE(stream);
    std::vector<int64_t> at = c.starts;
    for (int i = 0; i < 200 * static_cast<int>(at.size()); ++i) {
      int64_t& from = at[static_cast<size_t>(i) % at.size()];
      Bytes b(100);
      ASSERT_TRUE(stream->seek(from, Origin::kStart));
      ASSERT_EQ(stream->read(b.data(), b.size()), b.size());
      ASSERT_TRUE(std::equal(b.begin(), b.end(), initial.begin() + from));
      from += 300;
    }
    // 200 reads of each run cross at most one block boundary.
    EXPECT_LE(reads, c.maxReads);
    EXPECT_TRUE(stream->close());
  }
}

// Records the ranges whose write-back a stream starts.
class WriteBackRecorder final : public platform::FileIo {
 public:
  WriteBackRecorder(std::unique_ptr<platform::FileIo> file, std::vector<std::pair<int64_t, int64_t>>& started)
      : file_(std::move(file)), started_(started) {}
  int64_t readAt(int64_t offset, void* buffer, size_t n) override { return file_->readAt(offset, buffer, n); }
  bool writeAt(int64_t offset, const void* buffer, size_t n) override { return file_->writeAt(offset, buffer, n); }
  int64_t size() override { return file_->size(); }
  bool truncate(int64_t size) override { return file_->truncate(size); }
  bool sync() override { return file_->sync(); }
  void startRangeWriteBack(int64_t offset, int64_t length) override { started_.emplace_back(offset, length); }
  bool close() override { return file_->close(); }
  int descriptor() const override { return file_->descriptor(); }

 private:
  std::unique_ptr<platform::FileIo> file_;
  std::vector<std::pair<int64_t, int64_t>>& started_;
};

// With write-behind, the span a window writes back starts going out to the
// disk where a window went back to that part of the file before (a second
// pass), not on the first pass, not for windows past the file's size when
// it was turned on, and never without it; the file's bytes are the same.
TEST(FileStream, WriteBehindStartsTheWriteBackOfSecondPasses) {
  TempDir dir;
  const int64_t window = static_cast<int64_t>(FileStream::kWindowSize);
  const Bytes initial = patternBytes(static_cast<size_t>(3 * window), 3);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "write-behind" : "none");
    writeFile(dir.file("f"), initial);
    std::vector<std::pair<int64_t, int64_t>> started;
    auto raw = platform::RawFile::open(platform::decodeLocale(dir.file("f")), platform::RawFile::Access::kReadWrite);
    ASSERT_TRUE(raw);
    auto stream = FileStream::over(std::make_unique<WriteBackRecorder>(std::move(raw), started), true);
    ASSERT_TRUE(stream);
    stream->setWriteBehind(on);
    Bytes expected = initial;
    auto put = [&](int64_t at, size_t n, uint8_t value) {
      Bytes b(n, value);
      ASSERT_TRUE(stream->seek(at, Origin::kStart));
      ASSERT_EQ(stream->write(b.data(), n), n);
      if (expected.size() < at + n) expected.resize(at + n);
      std::fill(expected.begin() + at, expected.begin() + at + static_cast<int64_t>(n), value);
    };
    // First pass over windows 0 and 1, then over 4 (past the size's window: untracked).
    put(100, 50, 1);
    put(window + 10, 20, 2);
    put(4 * window + 5, 7, 3);
    ASSERT_TRUE(stream->flush());
    EXPECT_TRUE(started.empty());
    // Second pass over windows 0 and 4, first over 2.
    put(200, 30, 4);
    put(2 * window + 1, 9, 5);
    put(4 * window + 20, 4, 6);
    ASSERT_TRUE(stream->flush());
    if (on) {
      EXPECT_EQ(started, (std::vector<std::pair<int64_t, int64_t>>{{200, 30}}));
    } else {
      EXPECT_TRUE(started.empty());
    }
    EXPECT_TRUE(stream->close());
    EXPECT_TRUE(readFile(dir.file("f")) == expected);
  }
}

TEST(FileStream, ReadOnlyStreamRefusesWritesAndNeverWrites) {
  TempDir dir;
  std::string path = dir.file("f");
  writeFile(path, patternBytes(100, 1));
  auto stream = FileStream::open(platform::decodeLocale(path), L"rb");
  ASSERT_TRUE(stream);
  uint8_t byte = 1;
  EXPECT_EQ(stream->write(&byte, 1), 0u);
  EXPECT_FALSE(stream->setSize(10));
  EXPECT_TRUE(stream->close());
  EXPECT_EQ(readFile(path), patternBytes(100, 1));
}

TEST(FileStream, OpenRefusesMissingFilesDirectoriesAndOtherModes) {
  TempDir dir;
  writeFile(dir.file("f"), {});
  EXPECT_FALSE(FileStream::open(platform::decodeLocale(dir.file("missing")), L"rb+"));
  EXPECT_FALSE(FileStream::open(platform::decodeLocale(dir.path()), L"rb+"));
  EXPECT_FALSE(FileStream::open(platform::decodeLocale(dir.path()), L"rb"));
  EXPECT_FALSE(FileStream::open(platform::decodeLocale(dir.file("f")), L"wb"));
  EXPECT_FALSE(FileStream::open(L"", L"rb"));
  EXPECT_TRUE(FileStream::open(platform::decodeLocale(dir.file("f")), L"rb+"));
}

// A gathered write (the journal's stash) puts the pieces one after another,
// also past the end of the file and over more pieces than one system call
// takes, empty ones among them.
TEST(RawFile, GatheredWriteLaysThePiecesEndToEnd) {
  TempDir dir;
  std::string path = dir.file("f");
  writeFile(path, patternBytes(1000, 3));
  std::mt19937 random(5);
  Bytes source = patternBytes(200000, 4);
  std::vector<platform::FileIo::Piece> pieces;
  Bytes expected = patternBytes(1000, 3);
  const int64_t at = 500;
  expected.resize(at);
  for (int i = 0; i < 700; ++i) {
    size_t from = random() % 100000, n = i % 7 == 0 ? 0 : random() % 300;
    pieces.push_back({source.data() + from, n});
    expected.insert(expected.end(), source.begin() + static_cast<ptrdiff_t>(from),
                    source.begin() + static_cast<ptrdiff_t>(from + n));
  }
  auto raw = platform::RawFile::open(platform::decodeLocale(path), platform::RawFile::Access::kReadWrite);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->writeGathered(at, pieces.data(), static_cast<int>(pieces.size())));
  EXPECT_TRUE(raw->close());
  EXPECT_EQ(readFile(path), expected);
}

}  // namespace
}  // namespace selfpatch::testing
