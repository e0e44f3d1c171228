// The journal of a resumable 1.1 run: its byte layout, and the rules that
// make a run that was killed, stopped or cut off by a power loss at any
// instant finish when the same patch is run again.
//
// The journal is the file <target path>.selfpatch-journal beside the target.
// All integers are little-endian.
//
//   offset 0                    JournalHeader (kJournalHeaderSize bytes):
//                               which patch (payload digest) and which file
//                               (OLD/NEW size and digest, file identity),
//                               and the stash capacity C of the slots
//   slotOffset(0, C)            slot 0: RedoRecord, then at kSlotRangesOffset
//                               its StashRanges, then at kSlotStashOffset
//                               the bytes of those not of zeros (at most C)
//   slotOffset(1, C)            slot 1: the same
//   addAreaOffset(C)            add stash: AddEntry + its bytes, one after
//                               another, up to kAddAreaLimit bytes
//
// It is made at its full size (Journal::sizeFor: the slots and as much add
// stash as the patch's adds can take), allocated, not sparse, which stays
// within kMaxJournalSize (about 56.2 MiB) whatever the target's size. C is
// the larger of OLD and NEW, at least kMaxStash and at most kMaxRecordStash
// (Journal::stashCapacityFor): a record's stash never holds more bytes than
// the target has, and is written and read in pieces, never held in memory.
//
// Invariants (each numbered rule is relied on by the ones after it):
//
//  1. A journal under its final name is complete: it is allocated at its
//     full size (a disk without room for it refuses the run here, before
//     the target changes), written under a temporary name (<journal>.new)
//     with its header and a first record (sequence 1, redo point command
//     0), synced, then renamed, and the directory synced, before the target
//     is changed at all. What a run writes into it before then (the first
//     barrier's record and stash, add entries) is synced by that same sync:
//     no run reads a journal under its temporary name, and the target is
//     still as it was, so a crash before the rename leaves nothing to
//     resume whatever reached the disk. (A run that ends without changing
//     the target removes the temporary journal unpublished, or, stopped,
//     publishes it then.) Its name is
//     the target's with kJournalSuffix, the target's name shortened with a
//     digest of it where that would not fit a directory entry.
//  2. The header is written once. A journal whose header is unreadable, or
//     names another payload digest (the one the payload check confirmed),
//     other OLD/NEW sizes or digests, or another file identity (inode number
//     or file index, birth time, inode generation: platform::FileIdentity;
//     no device number, so a remount keeps it), is never acted on: the run
//     refuses and changes nothing.
//  3. A record is valid when its magic and its checksum (XXH3-64 over the
//     record, seeded with that of its ranges, seeded with that of its
//     stash, chained over pieces of kStashPiece bytes) hold, its size is
//     not negative, and its ranges are in order, none overlapping the
//     next, and account for its stash: a range of zeros (kMinZeroRun bytes
//     or more that read as zeros when stashed) stores no bytes, and putting
//     it back writes zeros; the others' bytes follow one another in the
//     stash. Of the two slots, the valid record with the higher sequence
//     number is the current one. A record is always written into the slot
//     that does not hold the current one, so a torn write leaves the
//     current record intact.
//  4. Barrier: the target is synced, then the next record (sequence + 1) is
//     written into the other slot, then the journal is synced. Only then
//     does any change after the record's redo point begin. Three sets of
//     bytes start over there: R, what commands since then read while no
//     command since then had written it (a move's source; an add's bytes);
//     W, every byte commands since then wrote (a size change's cut or added
//     bytes and the gap a write past the end fills included); K, what the
//     record's stash puts back (and then the entries of rule 7). Past
//     16,384 ranges of W, a barrier, or, while R is empty, W starts over
//     empty. (R may hold more than that, never less; K exactly that; W
//     less, never more.) W forgotten costs nothing that matters: with R
//     empty, no byte written so far was read first since the barrier (an
//     add's own bytes are kept, rule 7), so a byte of W that a later
//     command reads, and that then counts in R and may be kept, is written
//     by the replay before any command reads it, whatever value its entry
//     puts back.
//  5. The redo point (command index, step) of the current record is such
//     that giving the target the record's size, putting the record's
//     stashed bytes and its add stash entries back, and replaying the
//     command stream from the redo point gives the target the run would
//     have had: every command before it is complete on stable storage (4),
//     and every byte of R holds its value at the barrier on stable storage
//     or in the journal (K). A byte of W needs neither: the replay writes it
//     again, identically, before any later command reads it. So before a
//     change overwrites bytes of R not in K, they are kept (rule 7), or,
//     where that can't be done, a barrier comes first.
//     Moves run in groups: consecutive moves (at most kMaxGroupMoves, each
//     overlapping its own source by at most kMaxGroupedOverlap) wait for
//     the next other command, the end, or a bound. A group reads its moves'
//     sources less what the moves before them in the group wrote. A group
//     that overwrites bytes it reads, or bytes of R not in K, has one
//     barrier before its first move; the record names that move and
//     stashes every byte the group overwrites of what it reads (merged
//     ranges, at most kMaxStashRanges and the journal's stash capacity;
//     bytes past the target's end then are left out: restoring the size
//     makes them zeros again). A group that does neither needs no barrier.
//     R then takes what the group read of bytes not in W. Replay forms the
//     same groups and takes the same barriers and entries (the decisions
//     depend only on the commands, the restored size and R, W and K, which
//     start alike at the redo point in both runs), and its first barrier,
//     at the redo point itself, is the current record: it is not written
//     again.
//  6. A move that overlaps its own source by more than kMaxGroupedOverlap
//     runs alone, in steps, with a barrier before each. With shift
//     d = |destination - source|: steps of d bytes and no stash when
//     d >= kStashlessShift; else steps of d + kMaxStash bytes, each
//     stashing the kMaxStash bytes of its own source that it overwrites.
//     Steps run top down for a backward move (destination above source),
//     bottom up for a forward one, so a step overwrites only its own source
//     (stashed) and the source of the step before it, which is complete on
//     stable storage. Then R takes the last step's source: a replay from the
//     last barrier redoes that step alone.
//  7. Kept bytes. Before a change of the target (an add, a write, a fill, a
//     resize), the bytes it overwrites of R less K, and for an add the
//     bytes it reads, less those in W and those at or past the record's
//     size, are appended to the add stash as entries (at most kMaxAddCount
//     bytes each) and join K. Such bytes hold their value at the barrier:
//     no command since wrote them (not in W), and within the record's size
//     the size changes since are in W too. (Bytes of W an add reads are
//     written again by the replay before it; bytes past the record's size
//     and not in W read as zeros past the end in both runs.) When bytes of
//     R less K would be overwritten that can't be kept so (in W: R holds
//     more than it must; or past the record's size), or the add stash
//     would pass kAddAreaLimit, a barrier comes first, after which only an
//     add's own bytes are kept. Before any byte of the target file changes,
//     every entry appended so far is on stable storage (the write-ahead
//     guard under the target's stream syncs the journal first). A resumed
//     run puts every entry back after the record's stash; entries carry
//     the current record's sequence number, and a reader stops at the
//     first entry that is invalid (its magic, its checksum, more than
//     kMaxAddCount bytes, an offset below zero) or of another sequence: a
//     missing entry means no change after it was appended reached the
//     file. Entries never overlap each other or the record's stash (K), so
//     putting them all back gives every byte of K its value at the
//     barrier. A replayed add reads its bytes from the target: each is in
//     W, or was put back, or holds the value the change never overwrote.
//     A resumed run that appends the entry its earlier run left next
//     leaves it as it is.
//     (Between barriers, add results and the writes among them are held
//     back and written together after one sync of their entries.)
//  8. Writes, fills and resizes read nothing of the target: replaying them
//     is idempotent, given the size the target had at the redo point, which
//     the record holds and a resumed run restores first (the file's size
//     after each command then follows the same sequence as in the first
//     run).
//  9. Replay decodes the command stream from its start; commands before the
//     redo point only advance the target position (the position rules of
//     the format) and touch nothing.
// 10. The journal is removed only after the target has been synced and read
//     back as NEW (the read-back may run while the target's last write-back
//     does, before the sync that waits for it); then the directory is
//     synced. A journal that fits a
//     target that already reads as NEW is removed after the target is
//     synced (the run that wrote it may have been killed before its sync).
// 11. A resumed run first writes its current record again (same sequence,
//     other slot) and syncs. Its redo point must fit the command stream
//     (position; a step only for a move that runs in steps, and within its
//     steps); one that does not is found before the target changes and the
//     journal is refused. The replay reads the payload only where it still hashes as
//     the payload check found it (payload/vouched_payload.h); every failure
//     a later run may not meet (I/O, memory, a changed patch file, an
//     interruption) keeps the journal.
#pragma once

#include <cstdint>

namespace selfpatch::journal {

inline constexpr const wchar_t* kJournalSuffix = L".selfpatch-journal";
inline constexpr const wchar_t* kNewJournalSuffix = L".new";

inline constexpr uint32_t kHeaderMagic = 0x4A505053;  // "SPPJ"
inline constexpr uint32_t kRecordMagic = 0x52505053;  // "SPPR"
inline constexpr uint32_t kAddMagic = 0x41505053;     // "SPPA"
// A journal of another version is refused as one whose header is unreadable
// (rule 2): the run that left it, which comes with its own patch, finishes it.
inline constexpr uint32_t kJournalVersion = 6;

// The bytes a stepped move stashes per step (rule 6), and the changes held
// back between barriers (rule 7), which are held in memory.
inline constexpr int64_t kMaxStash = int64_t{6} << 20;
// The most a record's stash may hold (the slots' capacity is at most this),
// and the ranges it may come from.
inline constexpr int64_t kMaxRecordStash = int64_t{24} << 20;
inline constexpr int64_t kMaxStashRanges = 8192;
inline constexpr int64_t kAddAreaLimit = int64_t{8} << 20;  // add stash bytes before a new record

inline constexpr int64_t kJournalHeaderSize = 4096;
inline constexpr int64_t kRecordHeaderSize = 64;
inline constexpr int64_t kStashRangeSize = 16;
inline constexpr int64_t kSlotRangesOffset = 4096;
inline constexpr int64_t kSlotStashOffset = kSlotRangesOffset + kMaxStashRanges * kStashRangeSize;
// A record's stash is checksummed in pieces of this many bytes, each
// piece's checksum seeded with the one before.
inline constexpr int64_t kStashPiece = int64_t{256} << 10;
// Zeros of a record's stash, this many bytes or more in a row, are kept as a
// range of zeros rather than stored (rule 3).
inline constexpr int64_t kMinZeroRun = 1024;
inline constexpr int64_t kAddEntryHeaderSize = 40;
inline constexpr int64_t kMaxAddCount = 65536;

// The layout for a stash capacity of C bytes.
constexpr int64_t slotSize(int64_t capacity) { return kSlotStashOffset + capacity; }
constexpr int64_t slotOffset(int slot, int64_t capacity) {
  return kJournalHeaderSize + slot * slotSize(capacity);
}
constexpr int64_t addAreaOffset(int64_t capacity) { return kJournalHeaderSize + 2 * slotSize(capacity); }
inline constexpr int64_t kMaxJournalSize = addAreaOffset(kMaxRecordStash) + kAddAreaLimit;
static_assert(kMaxJournalSize <= int64_t{64} << 20);

#pragma pack(push, 1)
struct JournalHeader {
  uint32_t magic;  // kHeaderMagic
  uint32_t version;
  uint8_t payloadDigest[16];
  uint64_t oldSize;
  uint8_t oldDigest[16];
  uint64_t newSize;
  uint8_t newDigest[16];
  uint64_t file;  // the target's identity (platform::FileIdentity)
  uint64_t birth;
  uint64_t generation;
  uint64_t stashCapacity;  // C: the bytes a record's stash may hold
  uint64_t checksum;       // XXH3-64 of the bytes before it
};

// A record; then, at kSlotRangesOffset in its slot, rangeCount StashRanges;
// then, at kSlotStashOffset, the stashed bytes of each range that is not of
// zeros, one after another.
struct RedoRecord {
  uint32_t magic;  // kRecordMagic
  uint32_t rangeCount;
  uint64_t sequence;
  uint64_t command;     // index of the command to restart from
  uint64_t step;        // step within it (moves run in steps)
  int64_t position;     // the target's position before that command
  int64_t size;         // the target's size at the redo point
  int64_t stashLength;  // bytes stored, all ranges not of zeros together
  uint64_t checksum;    // XXH3-64 of the bytes before it, seeded with that of the ranges, seeded
                        // with that of the stash's last piece (kStashPiece)
};

struct StashRange {
  int64_t offset;   // in the target
  uint32_t length;  // at most the stash capacity
  uint32_t zeros;   // 1: the range held zeros, and no bytes of it are stored; else 0
};

struct AddEntry {
  uint32_t magic;  // kAddMagic
  uint32_t count;  // bytes that follow
  uint64_t sequence;
  uint64_t command;
  int64_t offset;
  uint64_t checksum;  // XXH3-64 of the bytes before it, seeded on into the bytes
};
#pragma pack(pop)

static_assert(sizeof(JournalHeader) <= kJournalHeaderSize);
static_assert(sizeof(RedoRecord) == kRecordHeaderSize);
static_assert(sizeof(StashRange) == kStashRangeSize);
static_assert(kMaxRecordStash <= UINT32_MAX);
static_assert(sizeof(AddEntry) == kAddEntryHeaderSize);

}  // namespace selfpatch::journal
