// Where an executable's bytes lie in its virtual address space: the file
// ranges an ELF file's PT_LOAD segments or a PE file's sections map, and the
// sections that take address space but no file bytes (.bss), read from the
// headers of x86 and x86-64 ELF and PE files. Anything else (another
// machine, a damaged or cut header) reads as no code at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace selfpatch::creator {

struct CodeLayout {
  struct Piece {
    uint64_t fileOffset, size, address;
  };
  struct Unloaded {
    std::string name;
    uint64_t address, size;
  };
  bool x86 = false;     // an x86 or x86-64 ELF or PE file
  bool x86_64 = false;  // x86-64
  std::vector<Piece> pieces;      // by fileOffset, not overlapping
  std::vector<Unloaded> unloaded;  // sections with no file bytes
  std::vector<uint64_t> sections;  // the addresses where sections begin, sorted
  uint64_t imageBase = 0;          // PE: the image's address; ELF: 0

  // The address of the byte at fileOffset, and for how many bytes from it
  // the answer holds (address + i for each of them, or none at all: run is
  // then the distance to the next piece, UINT64_MAX when there is none).
  bool locate(uint64_t fileOffset, uint64_t& address, uint64_t& run) const;
};

CodeLayout readCodeLayout(std::span<const uint8_t> file);

}  // namespace selfpatch::creator
