// The journal file of a resumable run (layout and rules: journal_format.h):
// its header, the two record slots, and the add stash.
#pragma once

#include <cstdint>
#include <memory>

#include "journal/journal_format.h"
#include "journal/journal_place.h"
#include "payload/xxh3.h"
#include "platform/file_io.h"
#include "platform/platform.h"

namespace selfpatch::journal {

// What a journal is bound to: the patch and the file it runs on.
struct Binding {
  uint8_t payloadDigest[16] = {};
  uint64_t oldSize = 0;
  uint8_t oldDigest[16] = {};
  uint64_t newSize = 0;
  uint8_t newDigest[16] = {};
  // The target's identity (platform::FileIdentity).
  uint64_t file = 0;
  uint64_t birth = 0;
  uint64_t generation = 0;

  bool operator==(const Binding&) const = default;
};

// Where a replay restarts (see RedoRecord).
struct RedoPoint {
  uint64_t command = 0;
  uint64_t step = 0;
  int64_t position = 0;
  int64_t size = 0;
};

class Journal {
 public:
  explicit Journal(std::unique_ptr<platform::FileIo> file);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The stash capacity of a journal for a patch from OLD to NEW of these
  // sizes, and the size it is made with (all of it allocated up front) when
  // the patch's adds take at most addBound bytes with their entries.
  static int64_t stashCapacityFor(uint64_t oldSize, uint64_t newSize);
  static int64_t sizeFor(uint64_t addBound, int64_t capacity);

  // A new journal: allocates size bytes (rule 1), then writes the header and
  // the first record (sequence 1) and syncs, or, after publishAtFirstSync,
  // leaves the sync to the first one that comes. False on an I/O error, when
  // the space can't be allocated (then noSpace()), or when memory runs out.
  bool initialize(const Binding& binding, const RedoPoint& first, int64_t capacity, int64_t size);
  // A journal made under its temporary name: nothing reads it there, so its
  // records wait unsynced until the first sync, which syncs it and then
  // publishes it under its name (place.publish()) -- at the latest before
  // the target's first change (syncPending). Once published, each record is
  // synced as it is written. False from published() until then.
  void publishAtFirstSync(JournalPlace& place) {
    publisher_ = &place;
    pending_ = true;
  }
  bool published() const { return publisher_ == nullptr; }
  // The bytes a record's stash may hold (from the header).
  int64_t stashCapacity() const { return capacity_; }
  bool noSpace() const { return noSpace_; }

  // An existing journal: reads the header (false when it is unreadable or
  // damaged), then the current record with its stash and the add stash
  // entries that belong to it (false when neither slot holds a valid record).
  bool readHeader(Binding& out);
  // syncFirst: what an earlier run may have left unsynced is synced (not
  // needed for a journal this run has just made and synced).
  bool readCurrent(bool syncFirst = true);
  // A resumed run writes its current record again, with the same sequence
  // number, into the other slot and syncs, before it changes anything: a
  // record that an earlier run's failing write left on no stable page is
  // then on one. (Both slots then hold the same record; either is current.)
  bool rewriteCurrent();

  // The current record (after initialize, readCurrent or writeRecord): its
  // redo point, and the target's bytes it stashed, by range; readStash
  // reads the ranges' bytes, one after another, from the journal.
  const RedoPoint& redo() const { return redo_; }
  uint64_t sequence() const { return sequence_; }
  int64_t rangeCount() const { return rangeCount_; }
  const StashRange* ranges() const { return ranges_.get(); }
  int64_t stashLength() const { return stashLength_; }
  bool readStash(int64_t at, uint8_t* out, int64_t n);

  // Barrier steps 2 and 3: the next record into the other slot, then the
  // journal is synced. Its stash is what the caller put into stashRanges()
  // (rangeCount of them, at most kMaxStashRanges; they hold the current
  // record's ranges until then) and gave stashBytes() since the last record
  // (their bytes, at most stashCapacity() in all), which go into the other
  // slot from where they are, with no copy: they must stay as they are until
  // writeStash() (or writeRecord) has written them, which happens before
  // stashBytes returns only where many pieces wait. The add stash starts
  // over empty.
  StashRange* stashRanges() { return ranges_.get(); }
  bool stashBytes(const uint8_t* data, int64_t n);
  bool writeStash();
  bool writeRecord(const RedoPoint& redo, int64_t rangeCount);

  // kMaxStash bytes of memory for the caller: the changes it holds back
  // between barriers (large pages, see below).
  uint8_t* holdSpace() { return hold_.get(); }

  // The add stash (kept bytes). appendEntry puts an entry into the entry
  // buffer, which is written (one write for many entries) when it is full,
  // before a record, and before every sync of the journal: nothing the file
  // holds at a sync differs from writing each entry at once. An entry holds
  // target bytes as they were at the current record's redo point, which a
  // resumed run puts back with the record's stash: nextEntry gives them, in
  // order, from cursor on (0 at first; false after the last). A resumed run
  // that appends the entry its earlier run left next leaves it in place.
  // syncPending syncs when an entry was appended since the last sync.
  // addBytes is what the entries since the current record take.
  bool appendEntry(uint64_t command, int64_t offset, uint32_t count, const uint8_t* bytes);
  bool syncPending();
  bool hasPending() const { return pending_; }
  bool nextEntry(int64_t& cursor, int64_t& offset, uint32_t& count, uint8_t* bytes);
  int64_t addBytes() const { return addEnd_ - addAreaOffset(capacity_); }

  // Figures of the run: bytes written to the journal and syncs of it.
  uint64_t bytesWritten() const { return bytesWritten_; }
  uint64_t syncs() const { return syncs_; }

  bool close();

 private:
  bool writeAt(int64_t offset, const void* data, size_t n);
  bool sync();
  // Reads the record in slot, with its ranges into ranges_, and checks it
  // against its checksum (reading its stash piece by piece). False when it
  // is not valid.
  bool readSlot(int slot, RedoRecord& record);
  bool ensureBuffers();
  int64_t slotAt(int slot) const { return slotOffset(slot, capacity_); }
  // The entry buffer as a piece of a stash read back: only while no entry
  // waits in it (writeEntries first).
  uint8_t* piece() { return entry_.get(); }

  std::unique_ptr<platform::FileIo> file_;
  std::unique_ptr<StashRange[]> ranges_;  // the current record's (or the next one's) stash
  // The caller's space for held-back changes is the largest buffer of a
  // run, used in full by long ones: a large-page area
  // (platform::allocateLarge).
  struct ReleaseStash {
    void operator()(uint8_t* area) const { platform::releaseLarge(area, kMaxStash); }
  };
  std::unique_ptr<uint8_t, ReleaseStash> hold_;
  // The next record's stash: the bytes given so far, of which pieceFill_
  // in the piece (kStashPiece) being checksummed (pieceSum_, seeded with
  // nextSum_, the checksum of the pieces before it); and the parts given
  // but not yet written (their bytes end at nextStashed_).
  int64_t pieceFill_ = 0;
  int64_t nextStashed_ = 0;
  uint64_t nextSum_ = 0;
  struct ReleaseSum {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
  };
  std::unique_ptr<XXH3_state_t, ReleaseSum> pieceSum_;
  static constexpr int kMaxWaiting = 256;
  platform::FileIo::Piece waiting_[kMaxWaiting];
  int waitingCount_ = 0;
  int64_t waitingBytes_ = 0;
  int64_t capacity_ = kMaxStash;
  // Add entries not yet written, in order, ending at addEnd_.
  static constexpr int64_t kEntryBufferSize = 256 << 10;
  static_assert(kEntryBufferSize >= kAddEntryHeaderSize + kMaxAddCount && kEntryBufferSize >= kStashPiece);
  bool writeEntries();
  // The entry at, with its bytes: false when it is not a valid entry of the
  // current record.
  bool readEntry(int64_t at, AddEntry& entry, uint8_t* bytes);
  // Writes a record with the stash in ranges_ and the other slot into the slot that does
  // not hold the current one, and makes it current.
  // stashSum: the checksum of its stash's pieces, already in that slot.
  bool putRecord(uint64_t sequence, const RedoPoint& redo, int64_t rangeCount, int64_t stashLength,
                 uint64_t stashSum);
  std::unique_ptr<uint8_t[]> entry_;
  int64_t buffered_ = 0;
  RedoPoint redo_;
  uint64_t sequence_ = 0;
  int slot_ = 0;  // slot of the current record
  int64_t rangeCount_ = 0;
  int64_t stashLength_ = 0;
  int64_t addEnd_ = addAreaOffset(kMaxStash);     // where the next entry goes
  int64_t addCursor_ = addAreaOffset(kMaxStash);  // next entry of an earlier run
  bool addCursorValid_ = false;                   // entries of an earlier run may follow
  bool pending_ = false;
  bool noSpace_ = false;
  JournalPlace* publisher_ = nullptr;  // unpublished: where to publish it at the first sync
  uint64_t bytesWritten_ = 0;
  uint64_t syncs_ = 0;
};

}  // namespace selfpatch::journal
