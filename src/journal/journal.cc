/*
 * Keeps a run's restart state in a file with two record slots, writing each new record into the
 * slot that is not in force. A caller either makes a journal with initialize, or opens one with
 * readHeader, which sets the capacity that the offsets come from, and then readCurrent, which
 * picks the newer valid record. After that, stashBytes collects bytes for the other slot,
 * writeRecord makes them current, and appendEntry gathers entries in memory behind the current
 * record. That entry buffer is also the scratch space for reading back, so it is written out
 * before each such use.
 */
#include "journal/journal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "payload/xxh3.h"

namespace selfpatch::journal {

namespace {

// The seed links parts together: the sum of one part, passed as the seed of the next, makes the
// last sum depend on both.
uint64_t checksum(const void* data, size_t n, uint64_t seed = 0) {
  return XXH3_64bits_withSeed(data, n, seed);
}

// Over the record's bytes before its checksum, seeded with the checksum of
// its ranges, seeded with that of its stash (chained over its pieces).
uint64_t recordChecksum(const RedoRecord& record, const StashRange* ranges, uint64_t stashSum) {
  uint64_t sum = checksum(ranges, static_cast<size_t>(record.rangeCount) * sizeof(StashRange), stashSum);
  return checksum(&record, offsetof(RedoRecord, checksum), sum);
}

// The entry's count says how many bytes are read, so a count that comes from the file must be
// checked against kMaxAddCount before this is called.
uint64_t entryChecksum(const AddEntry& entry, const uint8_t* bytes) {
  return checksum(bytes, entry.count, checksum(&entry, offsetof(AddEntry, checksum)));
}

}  // namespace

Journal::Journal(std::unique_ptr<platform::FileIo> file) : file_(std::move(file)) {}

// The result of close is dropped here, so a caller that must know whether the last entries were
// written calls close itself first.
Journal::~Journal() { close(); }

// Buffered entries are written but not synced. The file is closed even when that write fails, and
// a second call finds no file and returns true.
bool Journal::close() {
  if (!file_) return true;
  bool ok = writeEntries();
  ok = file_->close() && ok;
  file_.reset();
  return ok;
}

// Allocates only what is still missing, so a repeated call costs little and one after a failure
// tries again for the rest.
bool Journal::ensureBuffers() {
  if (!ranges_) ranges_.reset(new (std::nothrow) StashRange[kMaxStashRanges]);
  if (!hold_) hold_.reset(static_cast<uint8_t*>(platform::allocateLarge(kMaxStash)));
  if (!entry_) entry_.reset(new (std::nothrow) uint8_t[kEntryBufferSize]);
  if (!pieceSum_) pieceSum_.reset(XXH3_createState());
  return ranges_ && hold_ && entry_ && pieceSum_;
}

bool Journal::writeAt(int64_t offset, const void* data, size_t n) {
  if (!file_ || !file_->writeAt(offset, data, n)) return false;
  bytesWritten_ += n;
  return true;
}

bool Journal::writeEntries() {
  if (buffered_ == 0) return true;
  // The buffered bytes end at addEnd_: with addEnd_ at 1000 and 300 bytes buffered, they go to
  // 700. A failed write keeps buffered_, so the next call writes the same bytes to the same place.
  if (!writeAt(addEnd_ - buffered_, entry_.get(), static_cast<size_t>(buffered_))) return false;
  buffered_ = 0;
  return true;
}

// The order matters: entries reach the file before it is synced, and it is published only once its
// contents are synced. When a step fails, pending_ stays as it was and an unpublished journal
// keeps its publisher_, so a later sync tries again.
bool Journal::sync() {
  if (!file_ || !writeEntries() || !file_->sync()) return false;
  ++syncs_;
  if (publisher_) {
    if (!publisher_->publish()) return false;
    publisher_ = nullptr;
  }
  pending_ = false;
  return true;
}

int64_t Journal::stashCapacityFor(uint64_t oldSize, uint64_t newSize) {
  // Taking the minimum first keeps the rounding from overflowing. Sizes of 10,000,000 bytes round
  // up to 10,002,432 (2442 pages of 4096), and small ones are raised to kMaxStash.
  uint64_t larger = std::min<uint64_t>(std::max(oldSize, newSize), kMaxRecordStash);
  int64_t rounded = static_cast<int64_t>((larger + 4095) / 4096 * 4096);
  return std::clamp(rounded, kMaxStash, kMaxRecordStash);
}

int64_t Journal::sizeFor(uint64_t addBound, int64_t capacity) {
  // For a capacity of 6 MiB the add area starts at 12,857,344: 4096 for the header and twice
  // 6,426,624 for the slots.
  return addAreaOffset(capacity) + static_cast<int64_t>(std::min<uint64_t>(addBound, kAddAreaLimit));
}

bool Journal::initialize(const Binding& binding, const RedoPoint& first, int64_t capacity, int64_t size) {
  if (!ensureBuffers() || capacity < kMaxStash || capacity > kMaxRecordStash) return false;
  capacity_ = capacity;
  // The offsets of the slots and the add area follow from capacity_, so it is set before anything
  // is written.
  addEnd_ = addCursor_ = addAreaOffset(capacity_);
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
  header.stashCapacity = static_cast<uint64_t>(capacity_);
  // Taken last: a field set after this would make readHeader refuse the journal.
  header.checksum = checksum(&header, offsetof(JournalHeader, checksum));
  if (!writeAt(0, &header, sizeof header)) return false;
  // Sequence 0 is no record: the first record goes into slot 1 as sequence 1.
  sequence_ = 0;
  slot_ = 0;
  return writeRecord(first, 0);
}

// Hands the stored binding to the caller and compares it with nothing. It has to come before
// readCurrent, which needs the capacity set here; a refused header leaves out and capacity_
// unchanged.
bool Journal::readHeader(Binding& out) {
  JournalHeader header;
  if (!file_ || file_->readAt(0, &header, sizeof header) != static_cast<int64_t>(sizeof header)) return false;
  if (header.magic != kHeaderMagic || header.version != kJournalVersion ||
      header.checksum != checksum(&header, offsetof(JournalHeader, checksum)) ||
      header.stashCapacity < static_cast<uint64_t>(kMaxStash) ||
      header.stashCapacity > static_cast<uint64_t>(kMaxRecordStash)) {
    return false;
  }
  capacity_ = static_cast<int64_t>(header.stashCapacity);
  addEnd_ = addCursor_ = addAreaOffset(capacity_);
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

// Overwrites ranges_ even when it returns false. The count and length are checked first, because
// they decide how much is read into buffers of fixed size.
bool Journal::readSlot(int slot, RedoRecord& record) {
  const int64_t at = slotAt(slot);
  if (file_->readAt(at, &record, sizeof record) != kRecordHeaderSize) return false;
  // (A size below zero no run has had: restoring it would fail every run.)
  if (record.magic != kRecordMagic || record.rangeCount > kMaxStashRanges || record.stashLength < 0 ||
      record.stashLength > capacity_ || record.sequence == 0 || record.size < 0) {
    return false;
  }
  int64_t rangeBytes = static_cast<int64_t>(record.rangeCount) * kStashRangeSize;
  if (file_->readAt(at + kSlotRangesOffset, ranges_.get(), static_cast<size_t>(rangeBytes)) != rangeBytes) {
    return false;
  }
  uint64_t stashSum = 0;
  // The cuts must be those stashBytes made, since the chained sum depends on them: 600 KiB is
  // summed as 256, 256 and 88 KiB.
  for (int64_t done = 0; done < record.stashLength;) {
    int64_t n = std::min(kStashPiece, record.stashLength - done);
    if (!writeEntries() ||
        file_->readAt(at + kSlotStashOffset + done, piece(), static_cast<size_t>(n)) != n) {
      return false;
    }
    stashSum = checksum(piece(), static_cast<size_t>(n), stashSum);
    done += n;
  }
  if (record.checksum != recordChecksum(record, ranges_.get(), stashSum)) return false;
  // The ranges must account for the stash (those of zeros store nothing),
  // each inside the file's reach, in order, none overlapping the next (a
  // range of zeros may touch its neighbours).
  int64_t total = 0;
  // After a range at 100 of length 50, the next may start at 150 but not at 149. The check against
  // INT64_MAX comes before the sum is formed for the next range, so that sum can't overflow.
  for (uint32_t i = 0; i < record.rangeCount; ++i) {
    const StashRange& range = ranges_[i];
    if (range.offset < 0 || range.length == 0 || range.length > capacity_ || range.zeros > 1 ||
        range.offset > INT64_MAX - range.length ||
        (i > 0 && range.offset < ranges_[i - 1].offset + ranges_[i - 1].length)) {
      return false;
    }
    if (!range.zeros) total += range.length;
  }
  // A range of 300 stored bytes and one of 4096 zeros need a stashLength of 300.
  return total == record.stashLength;
}

// The position at counts stored bytes only, so a caller walking the ranges must not advance it for
// a range of zeros.
bool Journal::readStash(int64_t at, uint8_t* out, int64_t n) {
  if (!file_ || at < 0 || n < 0 || at + n > stashLength_) return false;
  return n == 0 || file_->readAt(slotAt(slot_) + kSlotStashOffset + at, out, static_cast<size_t>(n)) == n;
}

bool Journal::readCurrent(bool syncFirst) {
  if (!file_ || !ensureBuffers()) return false;
  RedoRecord records[2];
  bool valid[2];
  for (int slot = 0; slot < 2; ++slot) valid[slot] = readSlot(slot, records[slot]);
  if (!valid[0] && !valid[1]) return false;
  // Sequences 7 and 8 give slot 1. Equal ones, as rewriteCurrent leaves them, give slot 0, which
  // holds the same record.
  int slot = !valid[0] ? 1 : !valid[1] ? 0 : records[1].sequence > records[0].sequence ? 1 : 0;
  // Read the winner again: ranges_ holds the ranges of the last slot read.
  if (!readSlot(slot, records[slot])) return false;
  const RedoRecord& record = records[slot];
  slot_ = slot;
  sequence_ = record.sequence;
  redo_ = {record.command, record.step, record.position, record.size};
  rangeCount_ = record.rangeCount;
  stashLength_ = record.stashLength;
  // Entries of the earlier run may lie beyond this point. nextEntry finds them with its own
  // cursor, and appendEntry moves addEnd_ past each one it meets again.
  addEnd_ = addCursor_ = addAreaOffset(capacity_);
  addCursorValid_ = true;
  // What an earlier run left unsynced (killed, not cut off) is on stable
  // storage before this run builds on it.
  return !syncFirst || sync();
}

bool Journal::writeStash() {
  if (waitingCount_ == 0) return true;
  // The waiting bytes are the last of those given: with 1000 given and 300 waiting, they go to 700
  // in the other slot's stash.
  int64_t at = slotAt(1 - slot_) + kSlotStashOffset + nextStashed_ - waitingBytes_;
  if (!file_ || !file_->writeGathered(at, waiting_, waitingCount_)) return false;
  // The record's sync comes next (after the target's): meanwhile the stash
  // can go out to the disk.
  file_->startRangeWriteBack(at, waitingBytes_);
  bytesWritten_ += static_cast<uint64_t>(waitingBytes_);
  waitingCount_ = 0;
  waitingBytes_ = 0;
  return true;
}

// Only the addresses of the bytes are kept, while their checksum is taken now: bytes changed
// before they are written would no longer match the record.
bool Journal::stashBytes(const uint8_t* data, int64_t n) {
  if (!ensureBuffers() || n < 0 || nextStashed_ + n > capacity_) return false;
  while (n > 0) {
    // The checksum goes on piece by piece (kStashPiece), as when the
    // pieces are read back.
    int64_t take = std::min(n, kStashPiece - pieceFill_);
    if (pieceFill_ == 0 && XXH3_64bits_reset_withSeed(pieceSum_.get(), nextSum_) != XXH_OK) return false;
    if (XXH3_64bits_update(pieceSum_.get(), data, static_cast<size_t>(take)) != XXH_OK) return false;
    pieceFill_ += take;
    if (pieceFill_ == kStashPiece) {
      // The sum of a full piece becomes the seed of the next one.
      nextSum_ = XXH3_64bits_digest(pieceSum_.get());
      pieceFill_ = 0;
    }
    // The bytes wait where they are; a part that follows the last one in
    // memory joins it.
    platform::FileIo::Piece* last = waitingCount_ > 0 ? &waiting_[waitingCount_ - 1] : nullptr;
    if (last && static_cast<const uint8_t*>(last->data) + last->size == data) {
      last->size += static_cast<size_t>(take);
    } else {
      // Must run before this part is added to the totals below, from which writeStash works out
      // its offset.
      if (waitingCount_ == kMaxWaiting && !writeStash()) return false;
      waiting_[waitingCount_++] = {data, static_cast<size_t>(take)};
    }
    waitingBytes_ += take;
    nextStashed_ += take;
    data += take;
    n -= take;
  }
  return true;
}

// The stash must already be in the other slot. slot_ changes only at the end, so after a failure
// the current record is still the one in force.
bool Journal::putRecord(uint64_t sequence, const RedoPoint& redo, int64_t rangeCount, int64_t stashLength,
                        uint64_t stashSum) {
  RedoRecord record{};
  record.magic = kRecordMagic;
  record.rangeCount = static_cast<uint32_t>(rangeCount);
  record.sequence = sequence;
  record.command = redo.command;
  record.step = redo.step;
  record.position = redo.position;
  record.size = redo.size;
  record.stashLength = stashLength;
  record.checksum = recordChecksum(record, ranges_.get(), stashSum);
  int slot = 1 - slot_;
  size_t rangeBytes = static_cast<size_t>(rangeCount) * sizeof(StashRange);
  if (!(writeAt(slotAt(slot), &record, sizeof record) &&
        (rangeBytes == 0 || writeAt(slotAt(slot) + kSlotRangesOffset, ranges_.get(), rangeBytes)))) {
    return false;
  }
  // An unpublished journal's records are synced with it when it is
  // published, before the target changes (rule 1).
  if (publisher_) {
    pending_ = true;
  } else if (!sync()) {
    return false;
  }
  slot_ = slot;
  return true;
}

// Must not come between stashBytes and writeRecord, as it writes over the other slot's stash and
// then swaps the slots. ranges_ must still hold the current record's ranges. The sequence stays
// the same, so the entries already appended remain valid.
bool Journal::rewriteCurrent() {
  if (!file_ || !ensureBuffers() || sequence_ == 0) return false;
  // The stash copied into the other slot, then the same record.
  uint64_t stashSum = 0;
  for (int64_t done = 0; done < stashLength_;) {
    int64_t n = std::min(kStashPiece, stashLength_ - done);
    if (!writeEntries() || !readStash(done, piece(), n) ||
        !writeAt(slotAt(1 - slot_) + kSlotStashOffset + done, piece(), static_cast<size_t>(n))) {
      return false;
    }
    stashSum = checksum(piece(), static_cast<size_t>(n), stashSum);
    done += n;
  }
  return putRecord(sequence_, redo_, rangeCount_, stashLength_, stashSum);
}

bool Journal::writeRecord(const RedoPoint& redo, int64_t rangeCount) {
  // Whatever happens, the next record's stash starts over.
  int64_t stashed = nextStashed_;
  bool pieces = writeStash();
  // A last piece that is not full is summed here; one that was just filled is in nextSum_ already.
  if (pieceFill_ > 0) nextSum_ = XXH3_64bits_digest(pieceSum_.get());
  uint64_t stashSum = nextSum_;
  pieceFill_ = nextStashed_ = 0;
  waitingCount_ = 0;
  waitingBytes_ = 0;
  nextSum_ = 0;
  // Entries of the old record are written while addEnd_ still tells where they belong; it is reset
  // below.
  if (!pieces || !writeEntries()) return false;
  if (!ensureBuffers() || rangeCount < 0 || rangeCount > kMaxStashRanges) return false;
  int64_t stashLength = 0;
  for (int64_t i = 0; i < rangeCount; ++i) {
    if (!ranges_[i].zeros) stashLength += ranges_[i].length;
  }
  // The ranges that store bytes must add up to exactly what stashBytes was given.
  if (stashLength != stashed || stashLength > capacity_) return false;
  if (!putRecord(sequence_ + 1, redo, rangeCount, stashLength, stashSum)) return false;
  ++sequence_;
  redo_ = redo;
  rangeCount_ = rangeCount;
  stashLength_ = stashLength;
  // Old entries stay in the file, but readEntry refuses them for their sequence, so new ones can
  // simply be written over them.
  addEnd_ = addCursor_ = addAreaOffset(capacity_);
  addCursorValid_ = false;
  return true;
}

// Keeping the add area within its limit is up to the caller, for whom addBytes gives the space
// used.
bool Journal::appendEntry(uint64_t command, int64_t offset, uint32_t count, const uint8_t* bytes) {
  if (!ensureBuffers() || count > kMaxAddCount) return false;
  AddEntry entry{};
  entry.magic = kAddMagic;
  entry.count = count;
  entry.sequence = sequence_;
  entry.command = command;
  entry.offset = offset;
  entry.checksum = entryChecksum(entry, bytes);
  const int64_t n = kAddEntryHeaderSize + count;
  if (addCursorValid_) {
    // A resumed run makes the entries the run before it made: where that
    // one's entry is here already, it stays as it is.
    AddEntry found;
    // The headers are compared first, so the counts are equal before count bytes are compared. A
    // match leaves pending_ alone, as nothing is written.
    if (writeEntries() && readEntry(addCursor_, found, piece()) &&
        std::memcmp(&found, &entry, sizeof entry) == 0 && std::memcmp(piece(), bytes, count) == 0) {
      addCursor_ += n;
      addEnd_ = addCursor_;
      return true;
    }
    // The entries of the earlier run end here; new ones follow on.
    addCursorValid_ = false;
  }
  // Three entries of 65,576 bytes fit the buffer of 262,144; a fourth of that size would make
  // 262,304, so the three are written first.
  if (buffered_ + n > kEntryBufferSize && !writeEntries()) return false;
  uint8_t* at = entry_.get() + buffered_;
  std::memcpy(at, &entry, sizeof entry);
  std::memcpy(at + kAddEntryHeaderSize, bytes, count);
  buffered_ += n;
  addEnd_ += n;
  pending_ = true;
  return true;
}

// publishAtFirstSync sets pending_, so for an unpublished journal this also publishes it, even
// with no entry appended.
bool Journal::syncPending() { return !pending_ || sync(); }

// bytes needs room for kMaxAddCount bytes and may be overwritten even when the result is false.
// The count is checked before it is used as a read length.
bool Journal::readEntry(int64_t at, AddEntry& entry, uint8_t* bytes) {
  return file_ && at + kAddEntryHeaderSize <= addAreaOffset(capacity_) + kAddAreaLimit &&
         file_->readAt(at, &entry, sizeof entry) == static_cast<int64_t>(sizeof entry) &&
         entry.magic == kAddMagic && entry.sequence == sequence_ && entry.count <= kMaxAddCount &&
         entry.offset >= 0 && entry.offset <= INT64_MAX - entry.count &&
         file_->readAt(at + kAddEntryHeaderSize, bytes, entry.count) == static_cast<int64_t>(entry.count) &&
         entry.checksum == entryChecksum(entry, bytes);
}

// Reads the file only, so an entry still in the buffer is not found. The cursor counts from the
// start of the add area and moves only on success: an entry of 100 bytes takes it from 0 to 140.
bool Journal::nextEntry(int64_t& cursor, int64_t& offset, uint32_t& count, uint8_t* bytes) {
  if (!ensureBuffers()) return false;
  AddEntry entry;
  int64_t at = addAreaOffset(capacity_) + cursor;
  if (!readEntry(at, entry, bytes)) return false;
  cursor += kAddEntryHeaderSize + entry.count;
  offset = entry.offset;
  count = entry.count;
  return true;
}

}  // namespace selfpatch::journal
