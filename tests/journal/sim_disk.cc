#include "journal/sim_disk.h"

#include <algorithm>
#include <cstring>

namespace selfpatch::testing {

namespace {

constexpr size_t kSector = 512;

void applyChange(Bytes& file, const SimFileState::Change& change) {
  if (change.resize) {
    file.resize(static_cast<size_t>(change.offset), 0);
    return;
  }
  size_t end = static_cast<size_t>(change.offset) + change.bytes.size();
  if (file.size() < end) file.resize(end, 0);
  std::copy(change.bytes.begin(), change.bytes.end(), file.begin() + change.offset);
}

}  // namespace

bool SimDisk::tick() {
  if (crashed_) return false;
  if (crashAt_ >= 0 && operations_ >= crashAt_) {
    crashed_ = true;
    return false;
  }
  ++operations_;
  return true;
}

void SimDisk::recover(std::mt19937_64& random, bool powerLoss) {
  for (auto& [name, state] : files) {
    Bytes kept = state->durable;
    for (const auto& change : state->unsynced) {
      if (powerLoss && random() % 2 == 0) {
        ++dropped;
        continue;
      }
      if (powerLoss && !change.resize && change.bytes.size() > kSector && random() % 4 == 0) {
        // A torn write: only some of its sectors reached the disk.
        ++torn;
        for (size_t at = 0; at < change.bytes.size(); at += kSector) {
          if (random() % 2 == 0) continue;
          size_t n = std::min(kSector, change.bytes.size() - at);
          SimFileState::Change part{false, change.offset + static_cast<int64_t>(at),
                                    Bytes(change.bytes.begin() + static_cast<long>(at),
                                          change.bytes.begin() + static_cast<long>(at + n))};
          applyChange(kept, part);
        }
        continue;
      }
      applyChange(kept, change);
    }
    state->durable = state->current = kept;
    state->unsynced.clear();
  }
  crashed_ = false;
  crashAt_ = -1;
}

int64_t SimFile::readAt(int64_t offset, void* buffer, size_t n) {
  if (disk_.crashed() || offset < 0) return -1;
  const Bytes& file = state_->current;
  if (static_cast<size_t>(offset) >= file.size()) return 0;
  size_t got = std::min(n, file.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, file.data() + offset, got);
  return static_cast<int64_t>(got);
}

bool SimFile::writeAt(int64_t offset, const void* buffer, size_t n) {
  if (!disk_.tick() || offset < 0) return false;
  SimFileState::Change change{false, offset, Bytes(static_cast<const uint8_t*>(buffer),
                                                   static_cast<const uint8_t*>(buffer) + n)};
  applyChange(state_->current, change);
  state_->unsynced.push_back(std::move(change));
  return true;
}

int64_t SimFile::size() { return disk_.crashed() ? -1 : static_cast<int64_t>(state_->current.size()); }

bool SimFile::truncate(int64_t size) {
  if (!disk_.tick() || size < 0) return false;
  SimFileState::Change change{true, size, {}};
  applyChange(state_->current, change);
  state_->unsynced.push_back(std::move(change));
  return true;
}

bool SimFile::sync() {
  if (!disk_.tick()) return false;
  for (const auto& change : state_->unsynced) applyChange(state_->durable, change);
  state_->unsynced.clear();
  return true;
}

std::unique_ptr<platform::FileIo> SimJournalPlace::open() {
  auto found = disk_.files.find("journal");
  if (disk_.crashed() || found == disk_.files.end()) return nullptr;
  return std::make_unique<SimFile>(disk_, found->second);
}

std::unique_ptr<platform::FileIo> SimJournalPlace::create() {
  if (!disk_.tick()) return nullptr;
  auto state = std::make_shared<SimFileState>();
  disk_.files["journal.new"] = state;
  return std::make_unique<SimFile>(disk_, state);
}

bool SimJournalPlace::publish() {
  auto found = disk_.files.find("journal.new");
  if (!disk_.tick() || found == disk_.files.end()) return false;
  disk_.files["journal"] = found->second;
  disk_.files.erase(found);
  return true;
}

bool SimJournalPlace::remove() {
  if (!disk_.tick()) return false;
  disk_.files.erase("journal.new");
  return disk_.files.erase("journal") != 0;
}

}  // namespace selfpatch::testing
