#include "journal/journal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "payload/xxh3.h"

namespace selfpatch::journal {

namespace {

uint64_t checksum(const void* data, size_t n, uint64_t seed = 0) { return XXH3_64bits_withSeed(data, n, seed); }

// Over the record's bytes before its checksum, then its ranges and stash.
uint64_t recordChecksum(const RedoRecord& record, const StashRange* ranges, const uint8_t* stash) {
  uint64_t sum = checksum(&record, offsetof(RedoRecord, checksum));
  sum = checksum(ranges, static_cast<size_t>(record.rangeCount) * sizeof(StashRange), sum);
  return checksum(stash, static_cast<size_t>(record.stashLength), sum);
}

uint64_t entryChecksum(const AddEntry& entry, const uint8_t* bytes) {
  return checksum(bytes, entry.count, checksum(&entry, offsetof(AddEntry, checksum)));
}

}  // namespace

Journal::Journal(std::unique_ptr<platform::FileIo> file) : file_(std::move(file)) {}

Journal::~Journal() { close(); }

bool Journal::close() {
  if (!file_) return true;
  bool ok = writeEntries();
  ok = file_->close() && ok;
  file_.reset();
  return ok;
}

bool Journal::ensureBuffers() {
  if (!ranges_) ranges_.reset(new (std::nothrow) StashRange[kMaxStashRanges]);
  if (!stash_) stash_.reset(static_cast<uint8_t*>(platform::allocateLarge(kMaxStash)));
  if (!entry_) entry_.reset(new (std::nothrow) uint8_t[kEntryBufferSize]);
  return ranges_ && stash_ && entry_;
}

bool Journal::writeAt(int64_t offset, const void* data, size_t n) {
  if (!file_ || !file_->writeAt(offset, data, n)) return false;
  bytesWritten_ += n;
  return true;
}

bool Journal::writeEntries() {
  if (buffered_ == 0) return true;
  if (!writeAt(addEnd_ - buffered_, entry_.get(), static_cast<size_t>(buffered_))) return false;
  buffered_ = 0;
  return true;
}

bool Journal::sync() {
  if (!file_ || !writeEntries() || !file_->sync()) return false;
  ++syncs_;
  pending_ = false;
  return true;
}

int64_t Journal::sizeFor(uint64_t addBound) {
  return kAddAreaOffset + static_cast<int64_t>(std::min<uint64_t>(addBound, kAddAreaLimit));
}

bool Journal::initialize(const Binding& binding, const RedoPoint& first, int64_t size) {
  if (!ensureBuffers()) return false;
  if (!file_ || !file_->allocate(size)) {
    noSpace_ = true;
    return false;
  }
  JournalHeader header{};
  header.magic = kHeaderMagic;
  header.version = kJournalVersion;
  std::memcpy(header.payloadDigest, binding.payloadDigest, 16);
  header.oldSize = binding.oldSize;
  std::memcpy(header.oldDigest, binding.oldDigest, 16);
  header.newSize = binding.newSize;
  std::memcpy(header.newDigest, binding.newDigest, 16);
  header.file = binding.file;
  header.birth = binding.birth;
  header.generation = binding.generation;
  header.checksum = checksum(&header, offsetof(JournalHeader, checksum));
  if (!writeAt(0, &header, sizeof header)) return false;
  // Sequence 0 is no record: the first record goes into slot 1 as sequence 1.
  sequence_ = 0;
  slot_ = 0;
  return writeRecord(first, 0);
}

bool Journal::readHeader(Binding& out) {
  JournalHeader header;
  if (!file_ || file_->readAt(0, &header, sizeof header) != static_cast<int64_t>(sizeof header)) return false;
  if (header.magic != kHeaderMagic || header.version != kJournalVersion ||
      header.checksum != checksum(&header, offsetof(JournalHeader, checksum))) {
    return false;
  }
  std::memcpy(out.payloadDigest, header.payloadDigest, 16);
  out.oldSize = header.oldSize;
  std::memcpy(out.oldDigest, header.oldDigest, 16);
  out.newSize = header.newSize;
  std::memcpy(out.newDigest, header.newDigest, 16);
  out.file = header.file;
  out.birth = header.birth;
  out.generation = header.generation;
  return true;
}

bool Journal::readSlot(int slot, RedoRecord& record, bool withStash) {
  if (file_->readAt(kSlotOffset[slot], &record, sizeof record) != kRecordHeaderSize) return false;
  if (record.magic != kRecordMagic || record.rangeCount > kMaxStashRanges || record.stashLength < 0 ||
      record.stashLength > kMaxStash || record.sequence == 0) {
    return false;
  }
  if (!withStash) return true;
  int64_t rangeBytes = static_cast<int64_t>(record.rangeCount) * kStashRangeSize;
  if (file_->readAt(kSlotOffset[slot] + kRecordHeaderSize, ranges_.get(), static_cast<size_t>(rangeBytes)) !=
          rangeBytes ||
      file_->readAt(kSlotOffset[slot] + kRecordHeaderSize + rangeBytes, stash_.get(),
                    static_cast<size_t>(record.stashLength)) != record.stashLength ||
      record.checksum != recordChecksum(record, ranges_.get(), stash_.get())) {
    return false;
  }
  // The ranges must account for the stash, each inside the file's reach.
  int64_t total = 0;
  for (uint32_t i = 0; i < record.rangeCount; ++i) {
    const StashRange& range = ranges_[i];
    if (range.offset < 0 || range.length <= 0 || range.length > kMaxStash) return false;
    total += range.length;
  }
  return total == record.stashLength;
}

bool Journal::readCurrent(bool syncFirst) {
  if (!file_ || !ensureBuffers()) return false;
  RedoRecord records[2];
  bool valid[2];
  for (int slot = 0; slot < 2; ++slot) valid[slot] = readSlot(slot, records[slot], true);
  if (!valid[0] && !valid[1]) return false;
  int slot = !valid[0] ? 1 : !valid[1] ? 0 : records[1].sequence > records[0].sequence ? 1 : 0;
  // Read the winner again: the buffers hold the stash of the last slot read.
  if (!readSlot(slot, records[slot], true)) return false;
  const RedoRecord& record = records[slot];
  slot_ = slot;
  sequence_ = record.sequence;
  redo_ = {record.command, record.step, record.position, record.size};
  rangeCount_ = record.rangeCount;
  stashLength_ = record.stashLength;
  addEnd_ = addCursor_ = kAddAreaOffset;
  addCursorValid_ = true;
  // What an earlier run left unsynced (killed, not cut off) is on stable
  // storage before this run builds on it.
  return !syncFirst || sync();
}

bool Journal::writeSlot(int slot, const RedoRecord& record) {
  int64_t at = kSlotOffset[slot];
  size_t rangeBytes = static_cast<size_t>(record.rangeCount) * sizeof(StashRange);
  return writeAt(at, &record, sizeof record) &&
         (rangeBytes == 0 || writeAt(at + kRecordHeaderSize, ranges_.get(), rangeBytes)) &&
         (record.stashLength == 0 || writeAt(at + kRecordHeaderSize + static_cast<int64_t>(rangeBytes), stash_.get(),
                                             static_cast<size_t>(record.stashLength))) &&
         sync();
}

bool Journal::putRecord(uint64_t sequence, const RedoPoint& redo, int64_t rangeCount, int64_t stashLength) {
  RedoRecord record{};
  record.magic = kRecordMagic;
  record.rangeCount = static_cast<uint32_t>(rangeCount);
  record.sequence = sequence;
  record.command = redo.command;
  record.step = redo.step;
  record.position = redo.position;
  record.size = redo.size;
  record.stashLength = stashLength;
  record.checksum = recordChecksum(record, ranges_.get(), stash_.get());
  int slot = 1 - slot_;
  if (!writeSlot(slot, record)) return false;
  slot_ = slot;
  return true;
}

bool Journal::rewriteCurrent() {
  if (!file_ || !ensureBuffers() || sequence_ == 0) return false;
  return putRecord(sequence_, redo_, rangeCount_, stashLength_);
}

bool Journal::writeRecord(const RedoPoint& redo, int64_t rangeCount) {
  if (!writeEntries()) return false;
  if (!ensureBuffers() || rangeCount < 0 || rangeCount > kMaxStashRanges) return false;
  int64_t stashLength = 0;
  for (int64_t i = 0; i < rangeCount; ++i) stashLength += ranges_[i].length;
  if (stashLength > kMaxStash) return false;
  if (!putRecord(sequence_ + 1, redo, rangeCount, stashLength)) return false;
  ++sequence_;
  redo_ = redo;
  rangeCount_ = rangeCount;
  stashLength_ = stashLength;
  addEnd_ = addCursor_ = kAddAreaOffset;
  addCursorValid_ = false;
  return true;
}

bool Journal::appendAdd(uint64_t command, int64_t offset, uint32_t count, const uint8_t* base) {
  if (!ensureBuffers() || count > kMaxAddCount) return false;
  AddEntry entry{};
  entry.magic = kAddMagic;
  entry.count = count;
  entry.sequence = sequence_;
  entry.command = command;
  entry.offset = offset;
  entry.checksum = entryChecksum(entry, base);
  const int64_t n = kAddEntryHeaderSize + count;
  if (buffered_ + n > kEntryBufferSize && !writeEntries()) return false;
  uint8_t* bytes = entry_.get() + buffered_;
  std::memcpy(bytes, &entry, sizeof entry);
  std::memcpy(bytes + kAddEntryHeaderSize, base, count);
  buffered_ += n;
  addEnd_ += n;
  pending_ = true;
  return true;
}

bool Journal::syncPending() { return !pending_ || sync(); }

bool Journal::takeAdd(uint64_t command, int64_t offset, uint32_t count, uint8_t* base) {
  if (!addCursorValid_ || !file_) return false;
  AddEntry entry;
  if (file_->readAt(addCursor_, &entry, sizeof entry) != static_cast<int64_t>(sizeof entry) ||
      entry.magic != kAddMagic || entry.sequence != sequence_ || entry.count > kMaxAddCount ||
      entry.command != command || entry.offset != offset || entry.count != count ||
      file_->readAt(addCursor_ + kAddEntryHeaderSize, base, count) != static_cast<int64_t>(count) ||
      entry.checksum != entryChecksum(entry, base)) {
    // The entries of the earlier run end here; new ones follow on.
    addCursorValid_ = false;
    return false;
  }
  addCursor_ += kAddEntryHeaderSize + count;
  addEnd_ = addCursor_;
  return true;
}

}  // namespace selfpatch::journal
