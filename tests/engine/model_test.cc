// Random command streams applied by the engine and by an in-memory model
// (bytes, size, position) must leave the same file. Seeded and reproducible.
#include <gtest/gtest.h>

#include <random>

#include "engine/engine_fixture.h"

namespace selfpatch::testing {
namespace {

// Step size the model assumes for moves. It must equal the engine's, or the position after an
// upward move differs and later relative writes land elsewhere.
constexpr int64_t kChunk = 1 << 20;

struct Model {
  Bytes bytes;
  int64_t position = 0;

  // Grows the file only when the data ends past it, zeroing any gap, and leaves the position just
  // behind the data.
  void writeAt(int64_t at, const Bytes& data) {
    if (static_cast<int64_t>(bytes.size()) < at + static_cast<int64_t>(data.size())) {
      bytes.resize(static_cast<size_t>(at) + data.size(), 0);
    }
    std::copy(data.begin(), data.end(), bytes.begin() + at);
    position = at + static_cast<int64_t>(data.size());
  }
  void move(int64_t source, int64_t destination, int64_t length) {
    // A move that does nothing keeps both size and position.
    if (source == destination || length <= 0) return;
    // The separate zeroed buffer makes overlap harmless and lets source bytes past the end read as
    // zero.
    Bytes copy(static_cast<size_t>(length), 0);
    for (int64_t i = 0; i < length && source + i < static_cast<int64_t>(bytes.size()); ++i)
      copy[i] = bytes[source + i];
    writeAt(destination, copy);
    // An upward move copies its lowest chunk last, so the position ends there: 2.5 MiB leaves
    // destination + 0.5 MiB. Taking 1 off before the modulo and adding it back makes 2 MiB leave
    // destination + 1 MiB, not destination.
    if (source < destination) position = destination + (length - 1) % kChunk + 1;
  }
  void fill(int64_t offset, int64_t count, uint8_t value) {
    // A zero count still sets the position but must not grow the file.
    position = offset;
    if (count > 0) writeAt(offset, Bytes(static_cast<size_t>(count), value));
  }
  // The position stays, even when it now lies past the end.
  void resize(int64_t size) { bytes.resize(static_cast<size_t>(size), 0); }
};

using ModelTest = EngineTest;

TEST_F(ModelTest, RandomStreamsMatchTheModel) {
  std::mt19937_64 random(20261216);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Mostly small files; now and then one over a chunk so moves take several steps.
    int64_t scale = round % 10 == 9 ? 3 * kChunk : 4096;
    Model model;
    model.bytes = patternBytes(static_cast<size_t>(pick(0, scale)), static_cast<uint32_t>(round));
    setTarget(model.bytes);
    PayloadBuilder builder;
    for (int i = 0, n = static_cast<int>(pick(1, 30)); i < n; ++i) {
      switch (pick(0, 5)) {
        case 0: {
          int64_t s = pick(0, scale), d = pick(0, scale), l = pick(0, scale / 2);
          builder.move(s, d, l);
          model.move(s, d, l);
          break;
        }
        case 1: {
          int64_t o = pick(0, scale + 100), c = pick(0, 300);
          uint8_t v = static_cast<uint8_t>(pick(0, 255));
          builder.fill(o, c, v);
          model.fill(o, c, v);
          break;
        }
        case 2: {
          int64_t size = pick(0, scale + 100);
          builder.resize(size);
          model.resize(size);
          break;
        }
        case 3: {
          int64_t o = pick(0, scale);
          Bytes data = patternBytes(static_cast<size_t>(pick(1, 600)), static_cast<uint32_t>(random()));
          builder.writeAbsolute(o, data);
          model.writeAt(o, data);
          break;
        }
        // Takes both 4 and 5, so relative writes, which expose a wrong position, come up twice as
        // often.
        default: {
          int64_t o = pick(0, 300);
          Bytes data = patternBytes(static_cast<size_t>(pick(1, 300)), static_cast<uint32_t>(random()));
          builder.writeRelative(o, data);
          model.writeAt(model.position + o, data);
          break;
        }
      }
    }
    ASSERT_TRUE(apply(builder.end())) << output_;
    Bytes actual = targetBytes();
    ASSERT_EQ(actual.size(), model.bytes.size());
    // A plain bool check keeps a mismatch from printing whole files.
    ASSERT_TRUE(actual == model.bytes);
  }
}

}  // namespace
}  // namespace selfpatch::testing
