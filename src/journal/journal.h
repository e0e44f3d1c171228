// The journal file of a resumable run (layout and rules: journal_format.h):
// its header, the two record slots, and the add stash.
#pragma once

#include <cstdint>
#include <memory>

#include "journal/journal_format.h"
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

  // The size a journal is made with (all of it allocated up front) for a
  // patch whose adds take at most addBound bytes with their entries.
  static int64_t sizeFor(uint64_t addBound);

  // A new journal: allocates size bytes (rule 1), then writes the header and
  // the first record (sequence 1) and syncs. False on an I/O error, when the
  // space can't be allocated (then noSpace()), or when memory runs out.
  bool initialize(const Binding& binding, const RedoPoint& first, int64_t size);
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
  // redo point, and the target's bytes it stashed, by range, the ranges'
  // bytes one after another in stash().
  const RedoPoint& redo() const { return redo_; }
  uint64_t sequence() const { return sequence_; }
  int64_t rangeCount() const { return rangeCount_; }
  const StashRange* ranges() const { return ranges_.get(); }
  const uint8_t* stash() const { return stash_.get(); }
  int64_t stashLength() const { return stashLength_; }

  // Barrier steps 2 and 3: the next record into the other slot, then the
  // journal is synced. Its stash is what the caller put into stashRanges()
  // (rangeCount of them, at most kMaxStashRanges) and stashSpace() (their
  // bytes, at most kMaxStash in all), which hold the current record's stash
  // until then. The add stash starts over empty.
  StashRange* stashRanges() { return ranges_.get(); }
  uint8_t* stashSpace() { return stash_.get(); }
  bool writeRecord(const RedoPoint& redo, int64_t rangeCount);

  // The add stash. appendAdd puts an entry into the entry buffer, which is
  // written (one write for many entries) when it is full, before a record,
  // and before every sync of the journal: nothing the file holds at a sync
  // differs from writing each entry at once. syncPending syncs when an entry
  // was appended since the last sync. takeAdd looks for
  // the entry of command (in command order) left by an earlier run and copies
  // its bytes into base: false when there is none. addBytes is what the
  // entries since the current record take.
  bool appendAdd(uint64_t command, int64_t offset, uint32_t count, const uint8_t* base);
  bool syncPending();
  bool hasPending() const { return pending_; }
  bool takeAdd(uint64_t command, int64_t offset, uint32_t count, uint8_t* base);
  int64_t addBytes() const { return addEnd_ - kAddAreaOffset; }

  // Figures of the run: bytes written to the journal and syncs of it.
  uint64_t bytesWritten() const { return bytesWritten_; }
  uint64_t syncs() const { return syncs_; }

  bool close();

 private:
  bool writeAt(int64_t offset, const void* data, size_t n);
  bool sync();
  // Writes the record and the stash now held into slot, then syncs.
  bool writeSlot(int slot, const RedoRecord& record);
  // Reads the record in slot; with its stash into the buffers when
  // withStash. False when it is not valid.
  bool readSlot(int slot, RedoRecord& record, bool withStash);
  bool ensureBuffers();

  std::unique_ptr<platform::FileIo> file_;
  std::unique_ptr<StashRange[]> ranges_;  // the current record's (or the next one's) stash
  // The stash is the largest buffer of a run, used in full by long ones: a
  // large-page area (platform::allocateLarge).
  struct ReleaseStash {
    void operator()(uint8_t* area) const { platform::releaseLarge(area, kMaxStash); }
  };
  std::unique_ptr<uint8_t, ReleaseStash> stash_;
  // Add entries not yet written, in order, ending at addEnd_.
  static constexpr int64_t kEntryBufferSize = 256 << 10;
  static_assert(kEntryBufferSize >= kAddEntryHeaderSize + kMaxAddCount);
  bool writeEntries();
  // Writes a record with the stash in ranges_/stash_ into the slot that does
  // not hold the current one, and makes it current.
  bool putRecord(uint64_t sequence, const RedoPoint& redo, int64_t rangeCount, int64_t stashLength);
  std::unique_ptr<uint8_t[]> entry_;
  int64_t buffered_ = 0;
  RedoPoint redo_;
  uint64_t sequence_ = 0;
  int slot_ = 0;  // slot of the current record
  int64_t rangeCount_ = 0;
  int64_t stashLength_ = 0;
  int64_t addEnd_ = kAddAreaOffset;     // where the next entry goes
  int64_t addCursor_ = kAddAreaOffset;  // next entry of an earlier run to take
  bool addCursorValid_ = false;         // entries of an earlier run remain to be taken
  bool pending_ = false;
  bool noSpace_ = false;
  uint64_t bytesWritten_ = 0;
  uint64_t syncs_ = 0;
};

}  // namespace selfpatch::journal
