#include "journal/journaling_executor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/target_operations.h"
#include "platform/interrupt.h"
#include "platform/platform.h"

namespace selfpatch::journal {

namespace {

using Origin = platform::FileStream::Origin;

// a + b as a file position; false when it overflows or is negative.
bool sum(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out) && out >= 0; }

// The first run of at least kMinZeroRun zero bytes in bytes[from, n): its
// begin, and its end in end; n when there is none. Such a run holds a whole
// block of kBlock bytes counted from from (or from the end of a shorter
// run), so the search looks at the first word of each block (most blocks of
// a stash end the search there), then the whole block, then finds the run's
// edges.
int64_t zeroRun(const uint8_t* bytes, int64_t n, int64_t from, int64_t& end) {
  constexpr int64_t kBlock = kMinZeroRun / 2;
  auto word = [bytes](int64_t at) {
    uint64_t w;
    std::memcpy(&w, bytes + at, 8);
    return w;
  };
  auto zeroBlock = [&](int64_t at) {
    uint64_t any = 0;
    for (int64_t k = 0; k < kBlock; k += 8) any |= word(at + k);
    return any == 0;
  };
  for (int64_t at = from; at + kBlock <= n;) {
    if (word(at) != 0 || !zeroBlock(at)) {
      at += kBlock;
      continue;
    }
    int64_t begin = at, stop = at + kBlock;
    while (begin > from && bytes[begin - 1] == 0) --begin;
    while (stop + kBlock <= n && zeroBlock(stop)) stop += kBlock;
    while (stop < n && bytes[stop] == 0) ++stop;
    if (stop - begin >= kMinZeroRun) {
      end = stop;
      return begin;
    }
    at = stop;
  }
  return n;
}

}  // namespace

JournalingExecutor::JournalingExecutor(platform::FileStream& target, Journal* journal, bool resume)
    : target_(target),
      plain_(target),
      journal_(journal),
      resume_(resume && journal),
      interruptCheck_(platform::interruptRequested) {
  if (resume_) redo_ = journal_->redo();
}

bool JournalingExecutor::halt(Outcome why) {
  stop_ = why;
  return false;
}

bool JournalingExecutor::interrupted() {
  return (interruptCheck_ && interruptCheck_()) || (stopCheck_ && stopCheck_(stopContext_));
}

Outcome JournalingExecutor::begin() {
  chunk_.reset(new (std::nothrow) uint8_t[kChunkSize]);
  base_.reset(new (std::nothrow) uint8_t[kMaxAddCount]);
  if (!chunk_ || !base_) {
    halt(Outcome::kOutOfMemory);
    return stop_;
  }
  // The chunk carries copies, stashes and reads ahead: its pages (as many
  // as the target has bytes) are given at once, which costs less than a
  // fault at the first touch of each even where a run uses only part.
  platform::prefault(chunk_.get(), static_cast<size_t>(std::min(kChunkSize, target_.size())));
  if (journal_) {
    group_.reserve(kMaxGroupMoves);
    heldAdds_.reserve(kMaxHeldAdds);
    // A patch of many small moves fills most of the group's list; the held
    // adds' list is often filled in part, its pages come as they are used.
    platform::prefault(group_.data(), group_.capacity() * sizeof(PendingMove));
  }
  return Outcome::kDone;
}

bool JournalingExecutor::arriveAtRedo(bool stepped) {
  // The record must fit the command stream; the target is untouched until
  // it does. Then rule 8: the size at the redo point, and the stashed bytes
  // put back (rule 5).
  if (position_ != redo_.position || (redo_.step != 0 && !stepped)) return halt(Outcome::kForeignJournal);
  dropReadAhead();
  if (target_.size() != redo_.size) {
    if (Outcome resized = plain_.resize(redo_.size); !resized.ok()) return halt(resized);
  }
  // The stash, read from the journal a chunk at a time; ranges of zeros
  // are written as zeros.
  int64_t stashAt = 0;
  for (int64_t i = 0; i < journal_->rangeCount(); ++i) {
    const StashRange& range = journal_->ranges()[i];
    if (range.zeros) std::memset(chunk_.get(), 0, static_cast<size_t>(std::min<int64_t>(kChunkSize, range.length)));
    for (int64_t done = 0; done < range.length;) {
      int64_t n = std::min<int64_t>(kChunkSize, range.length - done);
      if (!range.zeros && !journal_->readStash(stashAt, chunk_.get(), n)) return halt(Outcome::kJournalIo);
      if (!(target_.seek(range.offset + done, Origin::kStart) &&
            target_.write(chunk_.get(), static_cast<size_t>(n)) == static_cast<size_t>(n))) {
        return halt(Outcome::kTargetIo);
      }
      if (!range.zeros) stashAt += n;
      done += n;
    }
  }
  keepRecordRanges(journal_->rangeCount());
  // Then the entries: bytes as they were at the redo point, which later
  // changes overwrote (rule 7).
  int64_t cursor = 0, offset;
  uint32_t count;
  while (journal_->nextEntry(cursor, offset, count, base_.get())) {
    if (!(target_.seek(offset, Origin::kStart) && target_.write(base_.get(), count) == count)) {
      return halt(Outcome::kTargetIo);
    }
  }
  return true;
}

void JournalingExecutor::keepRecordRanges(int64_t rangeCount) {
  recordRanges_ = rangeCount;
  kept_.clear();
}

void JournalingExecutor::unkeptParts(int64_t begin, int64_t end, RangeSink take) const {
  if (begin >= end) return;
  // The record's ranges (in order, apart) first, then the entries'.
  const StashRange* ranges = journal_->stashRanges();
  const StashRange* first =
      std::upper_bound(ranges, ranges + recordRanges_, begin,
                       [](int64_t at, const StashRange& r) { return at < r.offset + r.length; });
  int64_t at = begin;
  for (const StashRange* r = first; r != ranges + recordRanges_ && r->offset < end; ++r) {
    if (r->offset > at) kept_.gaps(at, r->offset, take);
    at = std::max(at, r->offset + r->length);
  }
  if (at < end) kept_.gaps(at, end, take);
}

bool JournalingExecutor::replaysRecord(uint64_t command, uint64_t step) const {
  return atRedoPoint(command) && step == redo_.step && !recorded_;
}

bool JournalingExecutor::unkept(int64_t begin, int64_t end) const {
  bool found = false;
  reads_.intersect(begin, end,
                   [&](int64_t b, int64_t e) { unkeptParts(b, e, [&](int64_t, int64_t) { found = true; }); });
  return found;
}

// Without a journal nothing is kept for a replay, so nothing decides a
// barrier: the sets stay empty (else they would grow with every scattered
// write of a run that could make no journal).
void JournalingExecutor::noteWrite(int64_t begin, int64_t end) {
  if (journal_) written_.add(begin, end);
}

bool JournalingExecutor::begin(uint64_t& index, bool& skip, bool stepped) {
  if (!stop_.ok()) return false;
  if (!flushAdds()) return false;
  return beginAdd(index, skip, stepped);
}

bool JournalingExecutor::beginAdd(uint64_t& index, bool& skip, bool stepped) {
  index = next_++;
  skip = resume_ && index < redo_.command;
  if (!stop_.ok()) return false;
  if (atRedoPoint(index) && !flushAdds()) return false;
  if (atRedoPoint(index) && !arriveAtRedo(stepped)) return false;
  return !interrupted() || halt(Outcome::kInterrupted);
}

bool JournalingExecutor::flushAdds() {
  if (heldAdds_.empty()) return true;
  // One sync for the entries of all of them (rule 7), before any reaches
  // the file.
  if (!journal_->syncPending()) return halt(Outcome::kJournalIo);
  dropReadAhead();
  const uint8_t* bytes = journal_->holdSpace();
  for (auto [at, count] : heldAdds_) {
    if (Outcome written = plain_.write(true, at, static_cast<uint32_t>(count), bytes); !written.ok()) {
      return halt(written);
    }
    bytes += count;
  }
  heldAdds_.clear();
  heldAddRanges_.clear();
  heldAddBytes_ = 0;
  return true;
}

bool JournalingExecutor::barrier(uint64_t command, uint64_t step, int64_t position, int64_t rangeCount) {
  if (!journal_) return true;
  if (!flushAdds()) return false;
  reads_.clear();
  written_.clear();
  keepRecordRanges(rangeCount);
  // A resumed run's first barrier at its redo point: the current record is
  // that barrier's record (and the entries that follow it are the ones this
  // replay makes again).
  if (replaysRecord(command, step)) return true;
  if (!target_.sync()) return halt(Outcome::kTargetIo);
  ++targetSyncs_;
  RedoPoint redo{command, step, position, target_.size()};
  if (!journal_->writeRecord(redo, rangeCount)) return halt(Outcome::kJournalIo);
  recorded_ = true;
  ++barriers_;
  return true;
}

bool JournalingExecutor::beforeChange(uint64_t index, int64_t begin, int64_t end, int64_t readBegin,
                                      const uint8_t* read) {
  if (!journal_) return true;
  // Rule 7. What a replay needs as it was at the redo point: what commands
  // since then read of [begin, end) and nothing puts back, and what of
  // [readBegin, end) this one reads before it overwrites it. Those bytes
  // that no command since then wrote, within the size there, hold that
  // value now: they are kept in entries. Anything else needs a barrier
  // first, as do too many entries or ranges.
  ByteRanges& keep = keep_;
  bool blocked = false;
  auto plan = [&] {
    keep.clear();
    int64_t limit = journal_->redo().size;
    // (A piece wanted twice is kept once: keep is a set.)
    auto want = [&](int64_t x, int64_t y) {
      unkeptParts(x, y, [&](int64_t a, int64_t b) {
        written_.gaps(a, b, [&](int64_t u, int64_t v) {
          if (u < std::min(v, limit)) keep.add(u, std::min(v, limit));
        });
      });
    };
    reads_.intersect(begin, end, want);
    if (read) want(readBegin, end);
    blocked = false;
    reads_.intersect(begin, end, [&](int64_t x, int64_t y) {
      unkeptParts(x, y, [&](int64_t a, int64_t b) { blocked = blocked || !keep.covers(a, b); });
    });
    int64_t entries = keep.bytes() / kMaxAddCount + keep.count();
    blocked = blocked ||
              journal_->addBytes() + entries * kAddEntryHeaderSize + keep.bytes() > kAddAreaLimit ||
              kept_.count() + keep.count() > kMaxReadRanges || written_.count() >= kMaxReadRanges;
  };
  forgetWritesWhenFull(written_.count());
  plan();
  if (blocked) {
    if (!barrier(index, 0, position_, 0)) return false;
    plan();  // what the command itself reads, now kept whole
  }
  for (auto [x, y] : keep.ranges()) {
    for (int64_t at = x; at < y;) {
      int64_t n = std::min(y - at, kMaxAddCount);
      const uint8_t* bytes = read ? read + (at - readBegin) : base_.get();  // (no add: base_ is free)
      if (!read && !readAhead(at, base_.get(), n)) return halt(Outcome::kTargetIo);
      if (!journal_->appendEntry(index, at, static_cast<uint32_t>(n), bytes))
        return halt(Outcome::kJournalIo);
      at += n;
    }
    kept_.add(x, y);
  }
  return true;
}

void JournalingExecutor::forgetWritesWhenFull(int64_t count) {
  // Rule 4: W may hold less than every byte written since the barrier, and
  // while R is empty nothing needs it (see the rule): forgotten rather than
  // a barrier taken for it.
  if (count >= kMaxReadRanges && reads_.empty()) written_.clear();
}

void JournalingExecutor::noteRead(int64_t begin, int64_t end) {
  if (!journal_) return;
  reads_.add(begin, end);
  if (reads_.count() > kMaxReadRanges) {
    // Too many to keep apart: one range over all of them.
    int64_t low = reads_.ranges().begin()->first, high = reads_.ranges().rbegin()->second;
    reads_.clear();
    reads_.add(low, high);
  }
}

bool JournalingExecutor::stashRange(int64_t& ranges, int64_t offset, int64_t length, int64_t& stashed,
                                    int64_t reserve) {
  dropReadAhead();  // chunk_ carries the bytes, written from there
  for (int64_t done = 0; done < length;) {
    int64_t n = std::min(kChunkSize, length - done);
    if (!readTarget(offset + done, chunk_.get(), n)) return halt(Outcome::kTargetIo);
    if (!stashPart(offset + done, chunk_.get(), n, ranges, stashed, reserve)) return false;
    if (!journal_->writeStash()) return halt(Outcome::kJournalIo);
    done += n;
  }
  return true;
}

bool JournalingExecutor::stashPart(int64_t offset, const uint8_t* bytes, int64_t length, int64_t& ranges,
                                   int64_t& stashed, int64_t reserve) {
  StashRange* out = journal_->stashRanges();
  // Appends [at, at + n) as a range of its kind, or joins it to the last.
  auto put = [&](int64_t at, int64_t n, uint32_t zeros) {
    StashRange* last = ranges > 0 ? &out[ranges - 1] : nullptr;
    if (last && last->zeros == zeros && last->offset + last->length == offset + at &&
        last->length + n <= journal_->stashCapacity()) {
      last->length += static_cast<uint32_t>(n);
    } else if (ranges < kMaxStashRanges && n <= journal_->stashCapacity()) {
      out[ranges++] = StashRange{offset + at, static_cast<uint32_t>(n), zeros};
    } else {
      return false;
    }
    return zeros || journal_->stashBytes(bytes + at, n);
  };
  for (int64_t at = 0; at < length;) {
    // A run of zeros takes up to three ranges (the stored bytes before it,
    // itself, those after it): sought only while they leave reserve free.
    int64_t zeroEnd = length;
    int64_t zero = ranges + 3 + reserve <= kMaxStashRanges ? zeroRun(bytes, length, at, zeroEnd) : length;
    if (zero > at) {
      if (stashed + (zero - at) > journal_->stashCapacity() || !put(at, zero - at, 0))
        return halt(Outcome::kJournalIo);
      stashed += zero - at;
    }
    if (zero < length && !put(zero, zeroEnd - zero, 1)) return halt(Outcome::kJournalIo);
    at = zero < length ? zeroEnd : length;
  }
  return true;
}

bool JournalingExecutor::stashGroup(int64_t& ranges, int64_t& stashed) {
  ranges = stashed = 0;
  dropReadAhead();  // chunk_ becomes the span buffer
  uint8_t* span = chunk_.get();
  const auto& all = groupStash_.ranges();
  int64_t index = 0;  // of it
  for (auto it = all.begin(); it != all.end();) {
    auto [b, e] = *it;
    // (Ranges still to come after this one, each needing one at least.)
    int64_t reserve = static_cast<int64_t>(all.size()) - 1 - index;
    if (e - b > kChunkSize) {
      if (!stashRange(ranges, b, e - b, stashed, reserve)) return false;
      ++it;
      ++index;
      continue;
    }
    // Ranges close to each other, within one chunk: one read for all of
    // them, each then taken from it.
    auto last = std::next(it);
    int64_t end = e;
    for (; last != all.end() && last->first - end <= kMaxStashGap && last->second - b <= kChunkSize; ++last) {
      end = last->second;
    }
    if (!readTarget(b, span, end - b)) return halt(Outcome::kTargetIo);
    for (; it != last; ++it, ++index) {
      reserve = static_cast<int64_t>(all.size()) - 1 - index;
      if (!stashPart(it->first, span + (it->first - b), it->second - it->first, ranges, stashed, reserve))
        return false;
    }
    // The span's ranges go out from it, with one write, before it is read again.
    if (!journal_->writeStash()) return halt(Outcome::kJournalIo);
  }
  return true;
}

bool JournalingExecutor::readAhead(int64_t from, uint8_t* buffer, int64_t n) {
  if (n <= 0) return true;
  if (from < readAheadBegin_ || from + n > readAheadEnd_) {
    // Adds that follow each other read further ahead each time, up to a
    // chunk; one far from the last starts again small, so that scattered
    // adds don't read a chunk each.
    bool onward = from >= readAheadBegin_ && from - readAheadEnd_ < readAheadSize_;
    readAheadSize_ = onward ? std::min(2 * readAheadSize_, kChunkSize) : kMinReadAhead;
    int64_t size = std::max(readAheadSize_, n);
    if (!readTarget(from, chunk_.get(), size)) return false;
    readAheadBegin_ = from;
    readAheadEnd_ = from + size;
  }
  std::memcpy(buffer, chunk_.get() + (from - readAheadBegin_), static_cast<size_t>(n));
  return true;
}

bool JournalingExecutor::readTarget(int64_t from, uint8_t* buffer, int64_t n) {
  if (n <= 0) return true;
  if (!target_.seek(from, Origin::kStart)) return false;
  size_t got = target_.read(buffer, static_cast<size_t>(n));
  if (got < static_cast<size_t>(n)) {
    if (target_.hasError()) return false;
    std::memset(buffer + got, 0, static_cast<size_t>(n) - got);  // past the end: zero
  }
  return true;
}

// Copies bytes [begin, end) of the move (relative to source and destination)
// in chunks, from the top for a backward move.
bool JournalingExecutor::copy(int64_t source, int64_t destination, int64_t begin, int64_t end,
                              bool backward, bool writeBehind) {
  dropReadAhead();
  uint8_t* buffer = chunk_.get();
  for (int64_t done = 0; done < end - begin;) {
    int64_t chunk = std::min(end - begin - done, kChunkSize);
    int64_t at = backward ? end - done - chunk : begin + done;
    done += chunk;
    int64_t from = source + at, to = destination + at;
    if (!readTarget(from, buffer, chunk)) return halt(Outcome::kTargetIo);
    bool placed = backward ? seekExtending(target_, to) : target_.seek(to, Origin::kStart);
    if (!placed || target_.write(buffer, static_cast<size_t>(chunk)) != static_cast<size_t>(chunk)) {
      return halt(Outcome::kTargetIo);
    }
    if (writeBehind) target_.startRangeWriteBack(to, to + chunk);
  }
  return true;
}

bool JournalingExecutor::runGroup() {
  if (group_.empty()) return true;
  groupWrites_.clear();  // (the sets are let go as soon as they are done with)
  forgetWritesWhenFull(written_.count() + static_cast<int64_t>(group_.size()));
  if (groupOverwritesReads_ || !groupStash_.empty() ||
      written_.count() + static_cast<int64_t>(group_.size()) > kMaxReadRanges) {
    // Rule 5: one barrier for the group, its stash the bytes it overwrites
    // of what it reads, as the target holds them now (a replay at its own
    // record has them in place already).
    if (!flushAdds()) return false;
    int64_t ranges = journal_->rangeCount(), stashed;
    if (!replaysRecord(group_.front().index, 0) && !stashGroup(ranges, stashed)) return false;
    if (!barrier(group_.front().index, 0, group_.front().position, ranges)) return false;
  }
  groupStash_.clear();
  // What the group reads of what no command since the redo point wrote.
  for (auto [b, e] : groupReads_.ranges()) written_.gaps(b, e, [&](int64_t x, int64_t y) { noteRead(x, y); });
  groupReads_.clear();
  for (const PendingMove& m : group_) {
    int64_t size = target_.size();
    if (!copy(m.source, m.destination, 0, m.length, m.source < m.destination)) return false;
    noteWrite(std::min(m.destination, size), m.destination + m.length);
  }
  group_.clear();
  groupOverwritesReads_ = false;
  return true;
}

bool JournalingExecutor::moveInSteps(uint64_t index, int64_t source, int64_t destination, int64_t length,
                                     uint64_t first) {
  bool backward = source < destination;
  int64_t shift = backward ? destination - source : source - destination;
  // Rule 6, with the stash size of README's "Large moves".
  int64_t stepSize = std::min(length, shift >= kStashlessShift ? shift : shift + kMaxStash);
  uint64_t steps = static_cast<uint64_t>((length - 1) / stepSize + 1);
  if (first >= steps) return halt(Outcome::kForeignJournal);
  // Step's bytes [begin, end) of the move, counted from source and destination.
  auto part = [&](uint64_t step, int64_t& begin, int64_t& end) {
    int64_t reach = static_cast<int64_t>(step) * stepSize;
    begin = backward ? std::max<int64_t>(0, length - reach - stepSize) : reach;
    end = backward ? length - reach : std::min(length, reach + stepSize);
  };
  for (uint64_t step = first; step < steps; ++step) {
    if (interrupted()) return halt(Outcome::kInterrupted);
    int64_t begin, end;
    part(step, begin, end);
    // The step's own source bytes that it overwrites (those inside the file).
    int64_t stashOffset = std::max(source, destination) + begin;
    int64_t stashEnd = std::min(std::min(source, destination) + end, target_.size());
    int64_t ranges = 0, stashed = 0;
    if (!flushAdds()) return false;
    if (replaysRecord(index, step)) {
      ranges = journal_->rangeCount();
    } else if (stashEnd > stashOffset && !stashRange(ranges, stashOffset, stashEnd - stashOffset, stashed, 0)) {
      return false;
    }
    if (!barrier(index, step, position_, ranges)) return false;
    int64_t size = target_.size();
    if (!copy(source, destination, begin, end, backward, true)) return false;
    noteWrite(std::min(destination + begin, size), destination + end);
  }
  // A replay from the last barrier redoes the last step alone: of the
  // move's source, it reads that step's part.
  int64_t begin, end;
  part(steps - 1, begin, end);
  noteRead(source + begin, source + end);
  return true;
}

bool JournalingExecutor::runMove(int64_t source, int64_t destination, int64_t length) {
  // Whether it runs alone in steps: decided from its fields alone, the same
  // in every run.
  uint64_t shift = source > destination ? static_cast<uint64_t>(source) - static_cast<uint64_t>(destination)
                                        : static_cast<uint64_t>(destination) - static_cast<uint64_t>(source);
  bool stepped = journal_ && length > kMaxGroupedOverlap && source != destination &&
                 shift < static_cast<uint64_t>(length - kMaxGroupedOverlap);
  uint64_t index;
  bool skip;
  if (!begin(index, skip, stepped)) return false;
  int64_t sourceEnd, destinationEnd;
  if (length < 0 || !sum(source, length, sourceEnd) || !sum(destination, length, destinationEnd)) {
    return halt(Outcome::kTargetIo);
  }
  if (source == destination || length == 0) return true;  // copies nothing; the position stays
  bool backward = source < destination;
  int64_t after = backward ? destination + (length - 1) % kChunkSize + 1 : destinationEnd;
  if (skip) {
    position_ = after;
    return true;
  }
  if (!journal_) {
    if (!copy(source, destination, 0, length, backward)) return false;
    position_ = after;
    return true;
  }
  if (stepped) {
    if (!runGroup() ||
        !moveInSteps(index, source, destination, length, atRedoPoint(index) ? redo_.step : 0)) {
      return false;
    }
    position_ = after;
    return true;
  }
  // It joins the pending moves. What it reads: its source, less what the
  // moves of the group before it wrote (a replay from the group's first
  // move writes those again before it reads them). What it overwrites, a
  // gap up to its destination included; of that, what the group has read,
  // itself included, inside the file as it was when the group began, is
  // stashed.
  if (group_.empty()) plannedSize_ = groupStartSize_ = target_.size();
  ByteRanges &reads = moveReads_, &stash = moveStash_;
  auto plan = [&] {
    reads.clear();
    stash.clear();
    groupWrites_.gaps(source, sourceEnd, [&](int64_t x, int64_t y) { reads.add(x, y); });
    int64_t b = std::min(destination, plannedSize_), e = std::min(destinationEnd, groupStartSize_);
    groupReads_.intersect(b, e, [&](int64_t x, int64_t y) { stash.add(x, y); });
    reads.intersect(b, e, [&](int64_t x, int64_t y) { stash.add(x, y); });
  };
  plan();
  if (!group_.empty() && (groupStash_.bytes() + stash.bytes() > journal_->stashCapacity() ||
                          groupStash_.count() + stash.count() > kMaxStashRanges ||
                          static_cast<int64_t>(group_.size()) >= kMaxGroupMoves)) {
    if (!runGroup()) return false;
    plannedSize_ = groupStartSize_ = target_.size();
    plan();
  }
  if (unkept(std::min(destination, plannedSize_), destinationEnd)) groupOverwritesReads_ = true;
  for (auto [b, e] : stash.ranges()) groupStash_.add(b, e);
  for (auto [b, e] : reads.ranges()) groupReads_.add(b, e);
  groupWrites_.add(destination, destinationEnd);
  group_.push_back(PendingMove{source, destination, length, index, position_});
  plannedSize_ = std::max(plannedSize_, destinationEnd);
  position_ = after;
  return true;
}

bool JournalingExecutor::runFill(int64_t offset, int64_t count, uint8_t value) {
  uint64_t index;
  bool skip;
  if (!begin(index, skip, false)) return false;
  int64_t end;
  if (count < 0 || !sum(offset, count, end)) return halt(Outcome::kTargetIo);
  if (!skip && count > 0) {
    if (!runGroup()) return false;
    int64_t from = std::min(offset, target_.size());  // (a fill past the end fills the gap with zeros)
    if (!beforeChange(index, from, end, end, nullptr)) return false;
    dropReadAhead();
    if (Outcome filled = plain_.fill(offset, count, value); !filled.ok()) return halt(filled);
    noteWrite(from, end);
  }
  position_ = end;
  return true;
}

bool JournalingExecutor::runResize(int64_t size) {
  uint64_t index;
  bool skip;
  if (!begin(index, skip, false)) return false;
  if (size < 0) return halt(Outcome::kTargetIo);
  if (!skip) {
    if (!runGroup()) return false;
    int64_t now = target_.size();
    if (!beforeChange(index, std::min(now, size), std::max(now, size), 0, nullptr)) return false;
    dropReadAhead();
    if (Outcome resized = plain_.resize(size); !resized.ok()) return halt(resized);
    noteWrite(std::min(now, size), std::max(now, size));
  }
  return true;
}

bool JournalingExecutor::runWrite(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) {
  uint64_t index;
  bool skip;
  if (!beginAdd(index, skip)) return false;
  int64_t at, end;
  if (!sum(absolute ? 0 : position_, offset, at) || !sum(at, count, end)) return halt(Outcome::kTargetIo);
  if (!skip) {
    if (!runGroup()) return false;
    int64_t from = std::min(at, target_.size());
    if (!beforeChange(index, from, end, end, nullptr)) return false;
    if (journal_ && count <= kMaxStash) {
      // Held back with the adds around it (in command order, so that a
      // later write over the same bytes still wins).
      if ((heldAddBytes_ + count > kMaxStash || static_cast<int64_t>(heldAdds_.size()) >= kMaxHeldAdds) &&
          !flushAdds()) {
        return false;
      }
      std::memcpy(journal_->holdSpace() + heldAddBytes_, data, count);
      heldAdds_.emplace_back(at, count);
      heldAddRanges_.add(from, end);
      heldAddBytes_ += count;
    } else {
      if (!flushAdds()) return false;
      dropReadAhead();
      if (Outcome written = plain_.write(true, at, count, data); !written.ok()) return halt(written);
    }
    noteWrite(from, end);
  }
  position_ = end;
  return true;
}

bool JournalingExecutor::runAdd(bool absolute, int64_t offset, uint32_t count, const uint8_t* data,
                                const CodePrediction* code) {
  uint64_t index;
  bool skip;
  if (!beginAdd(index, skip)) return false;
  int64_t at, end;
  if (count > kMaxAddCount || !sum(absolute ? 0 : position_, offset, at) || !sum(at, count, end)) {
    return halt(Outcome::kTargetIo);
  }
  if (!skip) {
    int64_t from = std::min(at, target_.size());
    // Held-back adds go out first where this one reads or changes what they
    // change, or when no more can be held.
    if (journal_ && (heldAddRanges_.overlaps(from, end) || heldAddBytes_ + count > kMaxStash ||
                     static_cast<int64_t>(heldAdds_.size()) >= kMaxHeldAdds)) {
      if (!flushAdds()) return false;
    }
    if (!runGroup()) return false;
    // Held back, the result is made where it waits to be written (no copy).
    uint8_t* base = journal_ ? journal_->holdSpace() + heldAddBytes_ : base_.get();
    // Held back, the adds before it are not in the target: their bases come
    // from one read ahead of the target's bytes, not a read each. What a
    // replay would not give it again is kept (rule 7).
    if (!(journal_ ? readAhead(at, base, count) : readTarget(at, base, count)))
      return halt(Outcome::kTargetIo);
    const int64_t heldBefore = heldAddBytes_;
    if (!beforeChange(index, from, end, at, base)) return false;
    if (journal_ && heldAddBytes_ != heldBefore) {
      // A barrier came first and wrote the adds held before this one.
      std::memmove(journal_->holdSpace() + heldAddBytes_, base, count);
      base = journal_->holdSpace() + heldAddBytes_;
    }
    // The kept bytes are those before the prediction: a replay predicts again.
    if (code) predictCode(base, count, *code);
    for (uint32_t i = 0; i < count; ++i) base[i] = static_cast<uint8_t>(base[i] + data[i]);
    if (journal_) {
      // Held back: the entries of many adds then take one sync.
      heldAdds_.emplace_back(at, count);
      heldAddRanges_.add(from, end);
      heldAddBytes_ += count;
      noteWrite(from, end);
    } else if (Outcome written = plain_.write(true, at, count, base); !written.ok()) {
      return halt(written);
    }
  }
  position_ = end;
  return true;
}

bool JournalingExecutor::runWriteOut() {
  if (!stop_.ok()) return false;
  if (wroteOut_) return true;
  // A record past the last command fits no run of this stream.
  if (resume_ && next_ < redo_.command) return halt(Outcome::kForeignJournal);
  if (!flushAdds()) return false;
  if (resume_ && next_ == redo_.command && !arriveAtRedo(false)) return false;
  if (!runGroup()) return false;
  if (!target_.flush()) return halt(Outcome::kTargetIo);
  wroteOut_ = true;
  return true;
}

bool JournalingExecutor::runFinish() {
  if (!runWriteOut()) return false;
  if (Outcome synced = plain_.finish(); !synced.ok()) return halt(synced);
  ++targetSyncs_;
  return true;
}

Outcome JournalingExecutor::move(int64_t source, int64_t destination, int64_t length) {
  return runMove(source, destination, length) ? Outcome::kDone : stop_;
}

Outcome JournalingExecutor::fill(int64_t offset, int64_t count, uint8_t value) {
  return runFill(offset, count, value) ? Outcome::kDone : stop_;
}

Outcome JournalingExecutor::resize(int64_t size) { return runResize(size) ? Outcome::kDone : stop_; }

Outcome JournalingExecutor::write(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) {
  return runWrite(absolute, offset, count, data) ? Outcome::kDone : stop_;
}

Outcome JournalingExecutor::add(bool absolute, int64_t offset, uint32_t count, const uint8_t* data,
                                const CodePrediction* code) {
  return runAdd(absolute, offset, count, data, code) ? Outcome::kDone : stop_;
}

Outcome JournalingExecutor::writeOut() { return runWriteOut() ? Outcome::kDone : stop_; }

Outcome JournalingExecutor::finish() { return runFinish() ? Outcome::kDone : stop_; }

}  // namespace selfpatch::journal
