// Code adds end to end: synthetic x86-64 and x86 programs in ELF and PE
// files (a header, functions that call each other and load addresses of
// their data, a table of pointers to the functions), where NEW inserts
// bytes into some functions so that everything behind them moves. The
// creator reads the file layouts, codes the changed fields as code adds,
// and the engine applies the payload to NEW exactly; the same pair with its
// header made unreadable gets no code adds and a larger payload. The file
// layouts read from the headers, cut headers included.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "creator/aligned_commands.h"
#include "creator/byte_sink.h"
#include "creator/code_layout.h"
#include "creator/code_shifts.h"
#include "creator/payload11_creator.h"
#include "inspect/inspect.h"
#include "pair_generator.h"
#include "support/temp_dir.h"

namespace selfpatch::creator::testing {
namespace {

using selfpatch::testing::TempDir;

enum class Container { kElf64, kElf32, kPe64, kPe32 };

struct Program {
  Container container;
  bool wide() const { return container == Container::kElf64 || container == Container::kPe64; }
  bool pe() const { return container == Container::kPe64 || container == Container::kPe32; }
};

void put(Bytes& file, size_t at, uint64_t value, unsigned width) {
  if (file.size() < at + width) file.resize(at + width, 0);
  for (unsigned i = 0; i < width; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr size_t kHeaderSize = 0x200;
constexpr uint64_t kPeImageBase = 0x140000000, kPeSectionAddress = 0x1000, kElfAddress = 0x400000;

// The file's header: one PT_LOAD segment of the whole file at kElfAddress,
// or one PE section of everything behind the header.
void writeHeader(Bytes& file, const Program& p) {
  const uint64_t size = file.size();
  if (!p.pe()) {
    put(file, 0, 0x464C457F, 4);
    file[4] = p.wide() ? 2 : 1;
    file[5] = 1;
    put(file, 18, p.wide() ? 62 : 3, 2);
    const size_t ph = p.wide() ? 64 : 52;
    if (p.wide()) {
      put(file, 32, ph, 8);
      put(file, 54, 56, 2);
      put(file, 56, 1, 2);
      put(file, ph, 1, 4);
      put(file, ph + 8, 0, 8);
      put(file, ph + 16, kElfAddress, 8);
      put(file, ph + 32, size, 8);
      put(file, ph + 40, size, 8);
    } else {
      put(file, 28, ph, 4);
      put(file, 42, 32, 2);
      put(file, 44, 1, 2);
      put(file, ph, 1, 4);
      put(file, ph + 4, 0, 4);
      put(file, ph + 8, kElfAddress, 4);
      put(file, ph + 16, size, 4);
      put(file, ph + 20, size, 4);
    }
    return;
  }
  put(file, 0, 0x5A4D, 2);
  put(file, 0x3C, 0x40, 4);
  put(file, 0x40, 0x4550, 4);
  put(file, 0x44, p.wide() ? 0x8664 : 0x14C, 2);
  put(file, 0x46, 1, 2);
  const uint64_t optionalSize = p.wide() ? 0xF0 : 0xE0;
  put(file, 0x54, optionalSize, 2);
  const size_t optional = 0x58;
  put(file, optional, p.wide() ? 0x20B : 0x10B, 2);
  if (p.wide()) {
    put(file, optional + 24, kPeImageBase, 8);
  } else {
    put(file, optional + 28, kPeImageBase & 0xFFFFFFF, 4);
  }
  const size_t section = optional + optionalSize;
  std::copy_n(".text\0\0", 8, file.begin() + static_cast<ptrdiff_t>(section));
  put(file, section + 8, size - kHeaderSize, 4);
  put(file, section + 12, kPeSectionAddress, 4);
  put(file, section + 16, size - kHeaderSize, 4);
  put(file, section + 20, kHeaderSize, 4);
}

uint64_t addressOf(const Program& p, uint64_t fileOffset) {
  if (!p.pe()) return kElfAddress + fileOffset;
  const uint64_t base = p.wide() ? kPeImageBase : kPeImageBase & 0xFFFFFFF;
  return base + kPeSectionAddress + fileOffset - kHeaderSize;
}

// Functions of filler bytes (none of them an opcode the prediction looks
// for) with calls to other functions and loads of data addresses in them,
// then the data: a table of pointers to every function. grow[f] bytes are
// inserted in the middle of function f.
Bytes assemble(const Program& p, uint64_t seed, const std::vector<size_t>& grow) {
  std::mt19937_64 random(seed);
  const size_t functions = grow.size();
  struct Piece {
    std::vector<uint8_t> filler;
    int kind;  // 0: filler only, 1: call, 2: data address
    size_t to;
  };
  std::vector<std::vector<Piece>> bodies(functions);
  for (auto& body : bodies) {
    for (int k = 0, n = 3 + static_cast<int>(random() % 6); k < n; ++k) {
      Piece piece;
      for (size_t i = 0, m = 4 + random() % 40; i < m; ++i)
        piece.filler.push_back(static_cast<uint8_t>(0x50 + random() % 0x10));  // push and pop
      piece.kind = static_cast<int>(random() % 3);
      piece.to = random() % functions;
      body.push_back(std::move(piece));
    }
  }
  // Two passes: the first places everything, the second writes the fields.
  std::vector<size_t> starts(functions);
  Bytes file(kHeaderSize, 0);
  size_t dataStart = 0;
  const unsigned pointer = p.wide() ? 8 : 4;
  for (int pass = 0; pass < 2; ++pass) {
    file.assign(kHeaderSize, 0);
    for (size_t f = 0; f < functions; ++f) {
      starts[f] = file.size();
      for (size_t k = 0; k < bodies[f].size(); ++k) {
        const Piece& piece = bodies[f][k];
        file.insert(file.end(), piece.filler.begin(), piece.filler.end());
        if (k == bodies[f].size() / 2) file.insert(file.end(), grow[f], 0x58);
        const size_t at = file.size();
        if (piece.kind == 1) {
          file.push_back(0xE8);
          put(file, at + 1, addressOf(p, starts[piece.to]) - addressOf(p, at + 5), 4);
        } else if (piece.kind == 2) {
          // lea rax, [rip + x] / mov ecx, [x]
          const Bytes opcode = p.wide() ? Bytes{0x48, 0x8D, 0x05} : Bytes{0x8B, 0x0D};
          file.insert(file.end(), opcode.begin(), opcode.end());
          const uint64_t target = addressOf(p, dataStart + pointer * piece.to);
          const size_t field = file.size();
          put(file, field, p.wide() ? target - addressOf(p, field + 4) : target, 4);
        }
      }
      file.push_back(0xC3);
    }
    while (file.size() % 8 != 0) file.push_back(0xCC);
    dataStart = file.size();
    for (size_t f = 0; f < functions; ++f) put(file, file.size(), addressOf(p, starts[f]), pointer);
  }
  writeHeader(file, p);
  return file;
}

FilePair programPair(const Program& p, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<size_t> none(400, 0), grow(400, 0);
  for (size_t& g : grow) g = random() % 12 == 0 ? 1 + random() % 24 : 0;
  return {"program", assemble(p, seed, none), assemble(p, seed, grow)};
}

struct Made {
  AlignedSummary aligned;
  uint64_t payload;
  std::string inspected;  // inspect --json
};

// The pair's payload, applied in this process: NEW exactly.
Made makeAndApply(const FilePair& pair) {
  MemorySink commands, data;
  Made made;
  made.aligned = writeAlignedCommands(pair.oldData, pair.newData, commands, data);
  MemorySink sink;
  Payload11Options options;
  options.alignment = Alignment::kFine;
  options.coding = StreamCoding::kCompressed;
  made.payload = writePayload11(pair.oldData, pair.newData, sink, {}, options).length;
  TempDir dir;
  const std::string target = dir.file("target");
  selfpatch::testing::writeFile(target, pair.oldData);
  std::string output;
  EXPECT_TRUE(selfpatch::testing::applyInProcess(target, sink.bytes(), &output)) << output;
  EXPECT_TRUE(selfpatch::testing::readFile(target) == pair.newData) << "the target became NEW";
  // What inspect counts.
  selfpatch::testing::writeFile(dir.file("payload"), sink.bytes());
  std::ostringstream json;
  std::string error;
  inspect::InspectOptions options11;
  options11.json = true;
  EXPECT_TRUE(inspect::inspectPatch(dir.file("payload"), options11, json, error)) << error;
  made.inspected = json.str();
  return made;
}

class CodePayloadTest : public ::testing::TestWithParam<Container> {};

TEST_P(CodePayloadTest, MovedCodeComesOutAsCodeAddsAndSmaller) {
  const Program program{GetParam()};
  const FilePair pair = programPair(program, 7);
  const CodeLayout layout = readCodeLayout(pair.oldData);
  ASSERT_TRUE(layout.x86);
  EXPECT_EQ(layout.x86_64, program.wide());
  const Made code = makeAndApply(pair);
  EXPECT_GT(code.aligned.codeAdds, 0u);
  EXPECT_NE(code.inspected.find("\"shiftMap\":{\"count\":1,"), std::string::npos) << code.inspected;
  EXPECT_EQ(code.inspected.find("\"codeAdd\":{\"count\":0,"), std::string::npos) << code.inspected;
  // Its commands in the compact encoding, which applied above.
  EXPECT_NE(code.inspected.find("\"commandEncoding\":\"compact\""), std::string::npos) << code.inspected;

  // The same bytes with no header to read: plain adds only.
  FilePair plain = pair;
  plain.oldData[0] = plain.newData[0] = 0;
  const Made without = makeAndApply(plain);
  EXPECT_EQ(without.aligned.codeAdds, 0u);
  EXPECT_NE(without.inspected.find("\"codeAdd\":{\"count\":0,\"bytes\":0}"), std::string::npos);
  std::printf("payload %llu bytes with code adds, %llu without\n", static_cast<unsigned long long>(code.payload),
              static_cast<unsigned long long>(without.payload));
  EXPECT_LT(code.payload * 2, without.payload) << "code adds " << code.payload << " bytes, plain " << without.payload;
}

std::string containerName(const ::testing::TestParamInfo<Container>& info) {
  switch (info.param) {
    case Container::kElf64:
      return "Elf64";
    case Container::kElf32:
      return "Elf32";
    case Container::kPe64:
      return "Pe64";
    case Container::kPe32:
      return "Pe32";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Containers, CodePayloadTest,
                         ::testing::Values(Container::kElf64, Container::kElf32, Container::kPe64, Container::kPe32),
                         containerName);

TEST(CodeLayoutTest, ReadsSegmentsAndSectionsAndRefusesTheRest) {
  const Program elf{Container::kElf64}, pe{Container::kPe32};
  const Bytes elfFile = assemble(elf, 1, std::vector<size_t>(20, 0));
  const Bytes peFile = assemble(pe, 1, std::vector<size_t>(20, 0));
  uint64_t address = 0, run = 0;
  CodeLayout layout = readCodeLayout(elfFile);
  ASSERT_EQ(layout.pieces.size(), 1u);
  EXPECT_TRUE(layout.locate(0x300, address, run));
  EXPECT_EQ(address, kElfAddress + 0x300);
  EXPECT_EQ(run, elfFile.size() - 0x300);
  EXPECT_FALSE(layout.locate(elfFile.size(), address, run));
  EXPECT_EQ(run, UINT64_MAX);

  layout = readCodeLayout(peFile);
  ASSERT_TRUE(layout.x86);
  EXPECT_FALSE(layout.x86_64);
  EXPECT_EQ(layout.imageBase, kPeImageBase & 0xFFFFFFF);
  EXPECT_FALSE(layout.locate(0x10, address, run)) << "the header is in no section";
  EXPECT_EQ(run, kHeaderSize - 0x10);
  EXPECT_TRUE(layout.locate(kHeaderSize + 4, address, run));
  EXPECT_EQ(address, (kPeImageBase & 0xFFFFFFF) + kPeSectionAddress + 4);

  struct Case {
    const char* name;
    Bytes file;
  };
  Bytes arm = elfFile, bigEndian = elfFile, notPe = peFile;
  put(arm, 18, 40, 2);  // EM_ARM
  bigEndian[5] = 2;
  put(notPe, 0x40, 0x4551, 4);
  const Case refused[] = {
      {"another machine", arm},
      {"big-endian", bigEndian},
      {"no PE signature", notPe},
      {"ELF header cut", Bytes(elfFile.begin(), elfFile.begin() + 40)},
      {"PE section table cut", Bytes(peFile.begin(), peFile.begin() + 0x140)},
      {"empty", {}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readCodeLayout(c.file).x86);
  }
}

// The map of a pair: segments turned into address ranges, joined where they
// continue each other at one shift, cut where they overlap, and past the
// cap the shortest ones dropped.
TEST(CodeShiftsTest, RangesFromSegments) {
  const Program elf{Container::kElf64};
  const Bytes file = assemble(elf, 1, std::vector<size_t>(1500, 0));
  const uint64_t size = file.size();
  ASSERT_GT(size, 2 * (kMaxShiftRanges + 100));
  std::vector<Segment> segments = {
      {0x200, 0x100, 0x100},  // new, old, length: shift +0x100
      {0x300, 0x200, 0x80},   // continues it at the same shift: joined
      {0x1000, 0x250, 0x40},  // overlaps it in OLD: cut to what is left
      {0x3000, 0x3000, 0x10},
  };
  CodeShifts shifts(file, file, segments);
  ASSERT_TRUE(shifts.usable());
  const std::vector<ShiftRange> expected = {{kElfAddress + 0x100, 0x180, 0x100},
                                            {kElfAddress + 0x280, 0x10, static_cast<uint32_t>(0x1000 - 0x250)},
                                            {kElfAddress + 0x3000, 0x10, 0}};
  ASSERT_EQ(shifts.ranges().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shifts.ranges()[i].start, expected[i].start);
    EXPECT_EQ(shifts.ranges()[i].length, expected[i].length);
    EXPECT_EQ(shifts.ranges()[i].shift, expected[i].shift);
  }
  uint32_t shift = 0;
  EXPECT_TRUE(shifts.map().find(kElfAddress + 0x28F, shift));
  EXPECT_EQ(shift, 0x1000u - 0x250u);
  uint64_t address = 0;
  EXPECT_TRUE(shifts.oldAddress(0x20, address));
  EXPECT_EQ(address, kElfAddress + 0x20);

  // More ranges than the map may hold: the longest stay.
  segments.clear();
  for (uint64_t i = 0; i < kMaxShiftRanges + 100; ++i) {
    const uint64_t length = i % 1000 == 0 ? 2 : 1;
    segments.push_back({(i * 2) % (size - 2), (i * 2) % (size - 2), length});
    segments.back().newStart += i % 2;  // neighbours at other shifts: never joined
  }
  CodeShifts capped(file, file, segments);
  ASSERT_EQ(capped.ranges().size(), kMaxShiftRanges);
  size_t longer = 0;
  for (size_t i = 0; i < capped.ranges().size(); ++i) {
    longer += capped.ranges()[i].length == 2;
    if (i > 0) {
      EXPECT_LE(capped.ranges()[i - 1].start + capped.ranges()[i - 1].length, capped.ranges()[i].start);
    }
  }
  EXPECT_EQ(longer, (kMaxShiftRanges + 100 + 999) / 1000) << "the longest ranges stay";

  // A file that is no x86 program gets no map.
  Bytes other = file;
  other[0] = 0;
  EXPECT_FALSE(CodeShifts(other, file, segments).usable());
}

}  // namespace
}  // namespace selfpatch::creator::testing
