// An index of OLD's aligned blocks by a rolling hash, so that any window of
// NEW can be looked up in constant time.
//
// OLD is cut into blocks of blockSize bytes at multiples of blockSize; each
// distinct block gets one slot of an open-addressing table (linear probing,
// at most half full) holding a 32-bit fingerprint and the block's number. A
// window of NEW of blockSize bytes, hashed by rolling, finds a block equal to
// it, if one exists. The block size grows with OLD so that the table stays
// below 64 MiB: windows of NEW only find matches that contain a whole block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "creator/progress.h"

namespace selfpatch::creator {

// Polynomial hash of a window of fixed width, updated one byte at a time.
class RollingHash {
 public:
  explicit RollingHash(size_t width);
  size_t width() const { return width_; }
  uint64_t of(const uint8_t* window) const;
  // The hash of the window one byte further on: out leaves it, in enters.
  uint64_t roll(uint64_t hash, uint8_t out, uint8_t in) const {
    return (hash - out * topPower_) * kBase + in;
  }

 private:
  static constexpr uint64_t kBase = 0x100000001B3ull * 0x9E3779B97F4A7C15ull | 1;
  size_t width_;
  uint64_t topPower_;  // kBase^(width - 1)
};

class BlockIndex {
 public:
  static constexpr size_t kMinBlockSize = 32;
  static constexpr uint64_t kMaxBlocks = uint64_t{1} << 22;

  // The block size for an OLD of oldSize bytes: kMinBlockSize, doubled until
  // OLD has at most kMaxBlocks blocks.
  static size_t blockSizeFor(uint64_t oldSize);

  explicit BlockIndex(std::span<const uint8_t> oldData, const Progress& progress = {});

  size_t blockSize() const { return hash_.width(); }
  const RollingHash& hash() const { return hash_; }

  // OLD offset of a block whose bytes equal window (blockSize bytes, whose
  // hash is windowHash), or -1.
  int64_t find(uint64_t windowHash, const uint8_t* window) const;
  // Starts fetching the slot that find will look at first for this hash.
  void prefetch(uint64_t windowHash) const { __builtin_prefetch(&slots_[slotOf(windowHash)]); }

 private:
  struct Slot {
    uint32_t fingerprint;
    uint32_t block;  // kEmpty when free
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;

  size_t slotOf(uint64_t hash) const { return static_cast<size_t>((hash * 0xD6E8FEB86659FD93ull) >> shift_); }
  static uint32_t fingerprintOf(uint64_t hash) { return static_cast<uint32_t>(hash ^ (hash >> 32)); }

  std::span<const uint8_t> old_;
  RollingHash hash_;
  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace selfpatch::creator
