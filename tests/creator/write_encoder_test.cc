// The literal encoder's command bytes: forms, widths, merging and splitting.
#include "creator/write_encoder.h"

#include <gtest/gtest.h>

#include <utility>

namespace selfpatch::creator {
namespace {

using Bytes = std::vector<uint8_t>;
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// NEW's byte at offset i is i mod 251; a big NEW only where a case needs it.
Bytes newBytes(uint64_t size) {
  Bytes data(size);
  // The period of 251 does not divide the powers of two that lengths split at: offset 65536 holds
  // 25 where offset 0 holds 0, so a literal copied from the wrong place shows.
  for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i % 251);
  return data;
}

// A command's header bytes followed by NEW's bytes [begin, end).
Bytes command(Bytes header, const Bytes& data, uint64_t begin, uint64_t end) {
  header.insert(header.end(), data.begin() + static_cast<ptrdiff_t>(begin),
                data.begin() + static_cast<ptrdiff_t>(end));
  return header;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes encode(const Bytes& data, const Runs& runs) {
  MemorySink sink;
  WriteEncoder encoder(sink, data.data());
  for (auto [begin, end] : runs) encoder.add(begin, end);
  // finish() must come before the bytes are read: whether a run merges is known only once the next
  // one arrives, so the last run may still be pending.
  encoder.finish();
  return sink.bytes();
}

TEST(WriteEncoderTest, Cases) {
  const Bytes d = newBytes(200000);
  struct Case {
    const char* name;
    Runs runs;
    Bytes expected;
  };
  // Each expected header is a command byte, the offset, then the length less one, low byte first:
  // offset 1000 is E8 03 and ten bytes give 9. Runs merge only where that saves bytes. Across a
  // gap of 2, one command takes 3 + 6 = 9 bytes against 5 + 5 = 10 for two; across a gap of 3 both
  // ways take 10. A literal holds at most 65536 bytes, so 70000 splits into 65536 and 4464, the
  // latter stored as 0x116F.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"first write is absolute, narrowest offset",
       {{1000, 1010}},
       command({0x12, 0xE8, 0x03, 9}, d, 1000, 1010)},
      {"later writes relative to the end of the last",
       {{5, 7}, {20, 21}},
       concat({command({0x10, 5, 1}, d, 5, 7), command({0x18, 13, 0}, d, 20, 21)})},
      {"gap of 2 is merged", {{10, 12}, {14, 16}}, command({0x10, 10, 5}, d, 10, 16)},
      {"gap of 3 costs as much as a command: kept apart",
       {{10, 12}, {15, 17}},
       concat({command({0x10, 10, 1}, d, 10, 12), command({0x18, 3, 1}, d, 15, 17)})},
      {"adjacent runs are one", {{10, 12}, {12, 14}}, command({0x10, 10, 3}, d, 10, 14)},
      {"257 bytes need the two-byte length", {{0, 257}}, command({0x11, 0, 0x00, 0x01}, d, 0, 257)},
      {"two-byte relative offset",
       {{0, 1}, {301, 302}},
       concat({command({0x10, 0, 0}, d, 0, 1), command({0x1A, 0x2C, 0x01, 0}, d, 301, 302)})},
      {"long run continues at relative offset 0",
       {{0, 70000}},
       concat(
           {command({0x11, 0, 0xFF, 0xFF}, d, 0, 65536), command({0x19, 0, 0x6F, 0x11}, d, 65536, 70000)})},
      {"no merge past the largest literal",
       {{0, 65535}, {65536, 65540}},
       concat({command({0x11, 0, 0xFE, 0xFF}, d, 0, 65535), command({0x18, 1, 3}, d, 65536, 65540)})},
      {"four-byte relative offset",
       {{0, 1}, {100001, 100002}},
       concat(
           {command({0x10, 0, 0}, d, 0, 1), command({0x1C, 0xA0, 0x86, 0x01, 0x00, 0}, d, 100001, 100002)})},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(d, c.runs), c.expected) << c.name;
}

}  // namespace
}  // namespace selfpatch::creator
