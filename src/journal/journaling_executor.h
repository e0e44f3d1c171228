// The target executor of a resumable 1.1 run: wraps the plain executor
// (engine/target_executor.h), which makes its writes, fills and size
// changes, and keeps the journal so that a run cut off anywhere can be
// replayed to the same result (journal_format.h). Barriers come only
// where a change would overwrite bytes that a command since the last one
// reads on replay; runs of moves share one, with the bytes they overwrite
// of what they read stashed in its record. Without a journal it makes the
// same changes with no barriers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/target_executor.h"
#include "journal/byte_ranges.h"
#include "journal/journal.h"
#include "platform/file_stream.h"

namespace selfpatch::journal {

// Moves whose source and destination overlap by more than this run alone,
// in steps (rule 6); shorter ones join groups (rule 5). A move alone
// stashes at most its overlap, which every record's stash can hold (its
// capacity is at least kMaxStash).
inline constexpr int64_t kMaxGroupedOverlap = kMaxStash;
// A group holds at most this many moves; at most this many adds are held
// back (with at most kMaxStash bytes).
inline constexpr int64_t kMaxGroupMoves = 4096;
inline constexpr int64_t kMaxHeldAdds = 16384;
// Ranges read since the last barrier that are kept apart; past it, a barrier.
inline constexpr int64_t kMaxReadRanges = 16384;
// A stepped move whose shift is at least this many bytes runs in steps of
// its shift, with no stash; a smaller shift, in steps of shift + kMaxStash
// with a stash of kMaxStash (see README, "Large moves").
inline constexpr int64_t kStashlessShift = int64_t{1} << 20;
// Stash ranges at most this far apart are read with one read.
inline constexpr int64_t kMaxStashGap = int64_t{16} << 10;

class JournalingExecutor final : public TargetExecutor {
 public:
  // target: the target's stream, over a WriteAheadGuard bound to journal
  // when there is one. With resume, the commands before the journal's
  // current redo point only advance the position (the journal has read its
  // current record).
  JournalingExecutor(platform::FileStream& target, Journal* journal, bool resume);

  // Before the first command: allocates the buffers. (When resuming, the
  // target gets the size and the stashed bytes it had at the redo point once
  // the replay reaches it.)
  Outcome begin();

  Outcome move(int64_t source, int64_t destination, int64_t length) override;
  Outcome fill(int64_t offset, int64_t count, uint8_t value) override;
  Outcome resize(int64_t size) override;
  Outcome write(bool absolute, int64_t offset, uint32_t count, const uint8_t* data) override;
  Outcome add(bool absolute, int64_t offset, uint32_t count, const uint8_t* data,
              const CodePrediction* code) override;
  Outcome writeOut() override;
  Outcome finish() override;

  // Why the run stopped: the failure of the call that stopped it (every
  // later call returns it too), kDone while it runs. kInterrupted when a
  // stop was asked for; kForeignJournal when the journal's current record
  // does not fit the command stream (found before the target is changed).
  Outcome stop() const { return stop_; }

  // Whether a stop was asked for; the platform's interrupt flag by default.
  void setInterruptCheck(bool (*check)()) { interruptCheck_ = check; }
  // Asked at the same safe points, besides the interrupt check: whether the
  // caller wants the run stopped (it stops as when interrupted).
  void setStopCheck(bool (*check)(void* context), void* context) {
    stopCheck_ = check;
    stopContext_ = context;
  }

  uint64_t barriers() const { return barriers_; }
  uint64_t targetSyncs() const { return targetSyncs_; }
  // The ranges the run tracks for its next barrier (reads and writes since
  // the last one): bounded, whatever the patch.
  int64_t trackedRanges() const { return reads_.count() + written_.count(); }

 private:
  struct PendingMove {
    int64_t source, destination, length;
    uint64_t index;
    int64_t position;  // the target's position before it
  };

  // Records why the run stops; returns false. (The private steps return
  // false once the run has stopped; the commands return stop_ then.)
  bool halt(Outcome why);
  // The commands' bodies: false when the run has stopped.
  bool runMove(int64_t source, int64_t destination, int64_t length);
  bool runFill(int64_t offset, int64_t count, uint8_t value);
  bool runResize(int64_t size);
  bool runWrite(bool absolute, int64_t offset, uint32_t count, const uint8_t* data);
  bool runAdd(bool absolute, int64_t offset, uint32_t count, const uint8_t* data, const CodePrediction* code);
  bool runWriteOut();
  bool runFinish();
  bool interrupted();
  // Starts the next command: its index, and skip when it is replayed
  // without effect. At the redo point, checks that the record fits (stepped:
  // a command that runs in steps) and restores the target's size and
  // stashed bytes. False when the run has stopped (or stops now).
  bool begin(uint64_t& index, bool& skip, bool stepped);
  bool arriveAtRedo(bool stepped);
  // begin() of an add or a write: held-back changes stay held.
  bool beginAdd(uint64_t& index, bool& skip, bool stepped = false);
  bool atRedoPoint(uint64_t index) const { return resume_ && index == redo_.command; }
  // Sync the target, then the next record with rangeCount ranges of the
  // journal's stash space; the reads since the last barrier start over.
  bool barrier(uint64_t command, uint64_t step, int64_t position, int64_t rangeCount);
  // A change of [begin, end) by command index is about to be made; an add
  // has read [readBegin, end) into read (else null). What a replay needs of
  // those bytes as they were at the redo point is kept in entries, or a
  // barrier comes first.
  bool beforeChange(uint64_t index, int64_t begin, int64_t end, int64_t readBegin, const uint8_t* read);
  // Whether [begin, end) holds bytes read since the last barrier that are
  // not in the current record's stash.
  bool unkept(int64_t begin, int64_t end) const;
  // K starts over as the current record's stash ranges, the first
  // rangeCount of the journal's (in order, apart: kept there, not copied).
  void keepRecordRanges(int64_t rangeCount);
  // Calls take(b, e) for each piece of [begin, end) not in K.
  void unkeptParts(int64_t begin, int64_t end, RangeSink take) const;
  // Whether the barrier at (command, step) is a resumed run's own current
  // record, which it does not write again.
  bool replaysRecord(uint64_t command, uint64_t step) const;
  void noteWrite(int64_t begin, int64_t end);
  // W about to hold count ranges: past kMaxReadRanges, while R is empty, it
  // starts over empty instead of the barrier that would otherwise come.
  void forgetWritesWhenFull(int64_t count);
  // Carries out the pending moves, behind one barrier when they need one.
  bool runGroup();
  bool moveInSteps(uint64_t index, int64_t source, int64_t destination, int64_t length, uint64_t firstStep);
  // Reads [offset, offset + length) of the target (zeros past its end)
  // into the next record's stash, as ranges from number ranges on (see
  // stashPart); stashed counts the bytes stored.
  bool stashRange(int64_t& ranges, int64_t offset, int64_t length, int64_t& stashed, int64_t reserve);
  // Puts [offset, offset + length) of the target, whose bytes are at bytes,
  // into the next record's stash as ranges from number ranges on: runs of
  // at least kMinZeroRun zeros as ranges of zeros, while more than reserve
  // ranges stay free for what is still to be stashed, the rest stored. A
  // part that continues the range before it, of the same kind, joins it.
  bool stashPart(int64_t offset, const uint8_t* bytes, int64_t length, int64_t& ranges, int64_t& stashed,
                 int64_t reserve);
  // Stashes the group's ranges (groupStash_) as ranges 0 to ranges - 1:
  // ranges near each other are read together, one read per chunk.
  bool stashGroup(int64_t& ranges, int64_t& stashed);
  // Reads [from, from + n) of the target (n <= kChunkSize) from bytes read
  // ahead at from (64 KiB, doubling while the reads go on from where the last
  // ended, up to a chunk) when those held do not cover it. Only while adds are held
  // back: every change of the target (and every other use of chunk_) drops
  // the chunk first.
  bool readAhead(int64_t from, uint8_t* buffer, int64_t n);
  void dropReadAhead() { readAheadBegin_ = readAheadEnd_ = 0; }
  bool readTarget(int64_t from, uint8_t* buffer, int64_t n);
  // writeBehind: each chunk starts going out to the disk once written (a
  // step of a stepped move, whose next barrier syncs it at once).
  bool copy(int64_t source, int64_t destination, int64_t begin, int64_t end, bool backward,
            bool writeBehind = false);
  void noteRead(int64_t begin, int64_t end);
  // Writes the changes held back (results of adds, and writes between
  // them): they reach the file together, behind one sync of the adds'
  // entries (rule 7).
  bool flushAdds();

  platform::FileStream& target_;
  PlainExecutor plain_;  // the writes, fills, size changes and the final sync
  Journal* journal_;
  bool resume_;
  RedoPoint redo_;  // where the replay of a resumed run starts
  bool (*interruptCheck_)();
  bool (*stopCheck_)(void*) = nullptr;
  void* stopContext_ = nullptr;
  Outcome stop_;
  uint64_t next_ = 0;     // index of the next command
  int64_t position_ = 0;  // the target's position as the format defines it
  std::unique_ptr<uint8_t[]> chunk_;
  // The target's bytes [readAheadBegin_, readAheadEnd_) as they are now, in
  // chunk_ (readAhead), and how far the last read reached ahead.
  int64_t readAheadBegin_ = 0, readAheadEnd_ = 0;
  static constexpr int64_t kMinReadAhead = int64_t{64} << 10;
  int64_t readAheadSize_ = kMinReadAhead;
  std::unique_ptr<uint8_t[]> base_;

  // What commands since the last barrier read from the target, and replay
  // reads again (sources of moves that ran); what of the target the current
  // record's stash puts back; and what commands since the last barrier
  // wrote, which a replay writes again before any later command reads it
  // (at most: ranges may be forgotten).
  ByteRanges reads_;
  int64_t recordRanges_ = 0;  // K: the record's stash ranges, and then kept_
  ByteRanges kept_;
  ByteRanges written_;
  // The moves not yet carried out, what they read (of what the moves before
  // them in the group did not write) and write, what of their reads they
  // overwrite, and whether they overwrite earlier reads.
  std::vector<PendingMove> group_;
  ByteRanges groupReads_;
  ByteRanges groupWrites_;
  ByteRanges groupStash_;
  bool groupOverwritesReads_ = false;
  // Scratch sets of one move (what it reads and stashes) and of one change
  // (what it keeps), reused: a command allocates nothing.
  ByteRanges moveReads_, moveStash_, keep_;
  int64_t plannedSize_ = 0;     // the target's size once the pending moves ran
  int64_t groupStartSize_ = 0;  // and before them
  bool recorded_ = false;       // a barrier of this run wrote a record
  bool wroteOut_ = false;       // runWriteOut has run to its end

  // Changes not yet written (results of adds, writes): (offset, count) and
  // their bytes, one after another in the journal's stash space (free
  // between barriers).
  std::vector<std::pair<int64_t, int64_t>> heldAdds_;
  ByteRanges heldAddRanges_;
  int64_t heldAddBytes_ = 0;

  uint64_t barriers_ = 0;
  uint64_t targetSyncs_ = 0;
};

}  // namespace selfpatch::journal
