// A simulated disk for the journal's power-loss tests, after SQLite's crash
// VFS (test6.c): every file remembers what is on stable storage and the
// writes and size changes made since its last sync. At a chosen operation
// the disk "crashes": that operation and every later one fail, so the run
// stops there. recover() then keeps what the files had synced plus a random
// subset, in order, of what they had not, some writes torn (only some of
// their 512-byte sectors kept) (a power loss), or all of it (the process was
// killed), and the next run starts from that.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "journal/journal_place.h"
#include "platform/file_io.h"
#include "support/payload_builder.h"

namespace selfpatch::testing {

// A file's bytes in pages of 4 KiB shared between copies until written, so
// that a disk state costs what its changed pages cost to copy; a page never
// written reads as zeros.
class SimBytes {
 public:
  SimBytes() = default;
  SimBytes(const Bytes& bytes) { write(0, bytes.data(), bytes.size()); }  // NOLINT: a file holding bytes
  int64_t size() const { return size_; }
  void resize(int64_t size);
  void write(int64_t offset, const uint8_t* data, size_t n);
  // Copies up to n bytes at offset into out; the count copied.
  size_t read(int64_t offset, uint8_t* out, size_t n) const;
  Bytes bytes() const;
  bool operator==(const Bytes& other) const;

 private:
  static constexpr int64_t kPage = 4096;
  using Page = std::array<uint8_t, kPage>;
  int64_t size_ = 0;
  std::map<int64_t, std::shared_ptr<Page>> pages_;  // by page number
};

struct SimFileState {
  struct Change {
    bool resize;  // a size change, else a write
    int64_t offset;
    Bytes bytes;
  };
  SimBytes durable;
  SimBytes current;
  std::vector<Change> unsynced;
};

class SimDisk {
 public:
  // Counts one operation that changes something; false once crashed.
  bool tick();
  void crashAfter(int64_t operations) { crashAt_ = operations_ + operations; }
  // No crash to come (a run ended before the one set).
  void disarm() { crashAt_ = -1; }
  bool crashed() const { return crashed_; }
  int64_t operations() const { return operations_; }

  // After a crash: each file keeps its synced state plus, with powerLoss, a
  // random subset of its unsynced changes (in order), which are then on
  // stable storage; else (a kill) all of them, still unsynced.
  void recover(std::mt19937_64& random, bool powerLoss);
  // A power loss that takes every unsynced change (after a run that
  // reported success, nothing may depend on one).
  void loseUnsynced();

  std::map<std::string, std::shared_ptr<SimFileState>> files;

  // Unsynced changes dropped and writes torn by the recoveries so far (for
  // the test's figures).
  int64_t dropped = 0;
  int64_t torn = 0;

 private:
  int64_t operations_ = 0;
  int64_t crashAt_ = -1;
  bool crashed_ = false;
};

// One open simulated file.
class SimFile final : public platform::FileIo {
 public:
  SimFile(SimDisk& disk, std::shared_ptr<SimFileState> state) : disk_(disk), state_(std::move(state)) {}
  int64_t readAt(int64_t offset, void* buffer, size_t n) override;
  bool writeAt(int64_t offset, const void* buffer, size_t n) override;
  int64_t size() override;
  bool truncate(int64_t size) override;
  bool sync() override;
  bool close() override { return true; }
  int descriptor() const override { return 3; }

 private:
  SimDisk& disk_;
  std::shared_ptr<SimFileState> state_;
};

// The journal as the simulated files "journal" and "journal.new"; renames
// and removals are durable at once.
class SimJournalPlace final : public journal::JournalPlace {
 public:
  explicit SimJournalPlace(SimDisk& disk) : disk_(disk) {}
  bool exists() override { return disk_.files.count("journal") != 0; }
  std::unique_ptr<platform::FileIo> open() override;
  std::unique_ptr<platform::FileIo> create() override;
  bool publish() override;
  bool remove() override;
  const std::wstring& path() const override { return path_; }

 private:
  SimDisk& disk_;
  std::wstring path_ = L"journal";
};

}  // namespace selfpatch::testing
