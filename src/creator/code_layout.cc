/*
 * Turns the headers of an ELF or PE file into a sorted list of file ranges with their addresses.
 * The first bytes choose one of two readers; both append pieces, section starts and unloaded
 * ranges in header order and set x86 last, and only if every read lay inside the file.
 * readCodeLayout then drops everything if x86 is not set, sorts, and cuts overlaps. locate's
 * binary search depends on that order and on pieces not overlapping.
 */
#include "creator/code_layout.h"

#include <algorithm>

namespace selfpatch::creator {

namespace {

// Little-endian fields of a file that may be cut anywhere: reads past the
// end give 0 and mark the file bad.
class Fields {
 public:
  explicit Fields(std::span<const uint8_t> file) : file_(file) {}
  uint64_t at(uint64_t offset, unsigned width) {
    // The subtraction comes after the test of offset, so neither side can wrap, even when a
    // damaged header gives an offset near 2^64. bad_ is never cleared: one failed read condemns
    // the whole file.
    if (offset > file_.size() || file_.size() - offset < width) {
      bad_ = true;
      return 0;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint64_t{file_[offset + i]} << (8 * i);
    return value;
  }
  // Ends at a zero byte, at most characters or at the end of the file, whichever comes first.
  // Unlike at, it doesn't mark the file bad.
  std::string name(uint64_t offset, size_t most) {
    std::string text;
    for (; offset < file_.size() && text.size() < most && file_[offset] != 0; ++offset)
      text.push_back(static_cast<char>(file_[offset]));
    return text;
  }
  bool bad() const { return bad_; }

 private:
  std::span<const uint8_t> file_;
  bool bad_ = false;
};

constexpr uint16_t kElfI386 = 3, kElfX86_64 = 62;
constexpr uint32_t kPtLoad = 1, kShtNobits = 8;
constexpr uint64_t kShfAlloc = 2;
constexpr uint16_t kPeI386 = 0x14C, kPeAmd64 = 0x8664;

void readElf(Fields& f, CodeLayout& layout) {
  const bool wide = f.at(4, 1) == 2;
  if (f.at(5, 1) != 1) return;  // big-endian
  const uint64_t machine = f.at(18, 2);
  // The class byte and the machine must agree, so a 32-bit file for x86-64 is refused along with
  // other machines. Returning here leaves x86 false.
  if (machine != (wide ? kElfX86_64 : kElfI386)) return;
  layout.x86_64 = wide;
  const unsigned w = wide ? 8 : 4;
  const uint64_t phoff = f.at(wide ? 32 : 28, w), shoff = f.at(wide ? 40 : 32, w);
  const uint64_t phentsize = f.at(wide ? 54 : 42, 2), phnum = f.at(wide ? 56 : 44, 2);
  const uint64_t shentsize = f.at(wide ? 58 : 46, 2), shnum = f.at(wide ? 60 : 48, 2);
  const uint64_t shstrndx = f.at(wide ? 62 : 50, 2);
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t h = phoff + i * phentsize;
    if (f.at(h, 4) != kPtLoad) continue;
    CodeLayout::Piece piece;
    piece.fileOffset = f.at(h + (wide ? 8 : 4), w);
    piece.address = f.at(h + (wide ? 16 : 8), w);
    piece.size = f.at(h + (wide ? 32 : 16), w);
    // A segment without file bytes maps no file offset, so it would be no use to locate.
    if (piece.size > 0) layout.pieces.push_back(piece);
  }
  // The file offset of the section names. In a file without a section table this reads a field of
  // the ELF header instead, harmlessly, as the loop below then doesn't run.
  const uint64_t strings = f.at(shoff + shstrndx * shentsize + (wide ? 24 : 16), w);
  for (uint64_t i = 0; i < shnum && shentsize > 0; ++i) {
    const uint64_t h = shoff + i * shentsize;
    // Sections that aren't loaded, such as debug data, have no address worth recording.
    if ((f.at(h + 8, w) & kShfAlloc) == 0) continue;
    layout.sections.push_back(f.at(h + (wide ? 16 : 12), w));
    if (f.at(h + 4, 4) != kShtNobits) continue;
    CodeLayout::Unloaded section;
    section.name = f.name(strings + f.at(h, 4), 64);
    section.address = f.at(h + (wide ? 16 : 12), w);
    section.size = f.at(h + (wide ? 32 : 20), w);
    layout.unloaded.push_back(section);
  }
  layout.x86 = !f.bad();
}

void readPe(Fields& f, CodeLayout& layout) {
  const uint64_t pe = f.at(0x3C, 4);
  if (f.at(pe, 4) != 0x4550) return;  // "PE\0\0"
  const uint64_t machine = f.at(pe + 4, 2);
  if (machine != kPeI386 && machine != kPeAmd64) return;
  layout.x86_64 = machine == kPeAmd64;
  const uint64_t sections = f.at(pe + 6, 2), optionalSize = f.at(pe + 20, 2);
  const uint64_t optional = pe + 24;
  const uint64_t magic = f.at(optional, 2);
  if (magic != 0x10B && magic != 0x20B) return;
  const uint64_t imageBase = magic == 0x20B ? f.at(optional + 24, 8) : f.at(optional + 28, 4);
  layout.imageBase = imageBase;
  for (uint64_t i = 0; i < sections; ++i) {
    const uint64_t h = optional + optionalSize + i * 40;
    const uint64_t virtualSize = f.at(h + 8, 4), address = imageBase + f.at(h + 12, 4);
    const uint64_t rawSize = f.at(h + 16, 4), rawOffset = f.at(h + 20, 4);
    // Raw data is padded to the file's alignment, and the padding past virtualSize isn't part of
    // the section. Raw 0x400 with virtual 0x2F0 maps 0x2F0 bytes; raw 0x400 with virtual 0x1000
    // maps 0x400 and leaves 0xC00 unloaded, starting at address + 0x400.
    const uint64_t mapped = virtualSize == 0 ? rawSize : std::min(rawSize, virtualSize);
    layout.sections.push_back(address);
    if (mapped > 0) layout.pieces.push_back({rawOffset, mapped, address});
    if (virtualSize > mapped) layout.unloaded.push_back({f.name(h, 8), address + mapped, virtualSize - mapped});
  }
  layout.x86 = !f.bad();
}

}  // namespace

CodeLayout readCodeLayout(std::span<const uint8_t> file) {
  CodeLayout layout;
  Fields f(file);
  if (f.at(0, 4) == 0x464C457F) {
    readElf(f, layout);
  } else if (f.at(0, 2) == 0x5A4D) {
    readPe(f, layout);
  }
  // A reader may have added pieces before it met a bad field; none of them may get out.
  if (!layout.x86) return CodeLayout{};
  std::sort(layout.sections.begin(), layout.sections.end());
  std::sort(layout.pieces.begin(), layout.pieces.end(),
            [](const CodeLayout::Piece& a, const CodeLayout::Piece& b) { return a.fileOffset < b.fileOffset; });
  // Pieces that overlap in the file (a segment and the headers in it) keep
  // the first one's bytes.
  std::vector<CodeLayout::Piece> kept;
  // Example: after a piece at offset 0 of size 100, one at offset 60 of size 80 and address 5060
  // has cut = 40 and becomes offset 100, size 40, address 5100. Offset and address move together,
  // so the bytes that remain keep their addresses. A piece that lies wholly inside the one before
  // is dropped.
  for (CodeLayout::Piece piece : layout.pieces) {
    if (!kept.empty() && piece.fileOffset < kept.back().fileOffset + kept.back().size) {
      const uint64_t cut = kept.back().fileOffset + kept.back().size - piece.fileOffset;
      if (cut >= piece.size) continue;
      piece.fileOffset += cut;
      piece.address += cut;
      piece.size -= cut;
    }
    kept.push_back(piece);
  }
  layout.pieces = std::move(kept);
  return layout;
}

bool CodeLayout::locate(uint64_t fileOffset, uint64_t& address, uint64_t& run) const {
  // Finds the first piece that starts beyond fileOffset; only the piece before it can hold the
  // byte. In both outcomes run is at least 1, which a caller that advances by run needs in order
  // to finish.
  auto after = std::upper_bound(pieces.begin(), pieces.end(), fileOffset,
                                [](uint64_t offset, const Piece& p) { return offset < p.fileOffset; });
  if (after != pieces.begin()) {
    const Piece& p = *(after - 1);
    if (fileOffset - p.fileOffset < p.size) {
      address = p.address + (fileOffset - p.fileOffset);
      run = p.size - (fileOffset - p.fileOffset);
      return true;
    }
  }
  run = after == pieces.end() ? UINT64_MAX : after->fileOffset - fileOffset;
  return false;
}

}  // namespace selfpatch::creator
