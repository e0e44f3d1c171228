// Fuzzes what a 1.1 run does with the journal it finds beside its target
// (journal/journal_format.h, README "Resumable runs").
//
// Each input picks one of a few fixed updates (groups of small overlapping
// moves, moves in steps with and without a stash, adds, writes, fills, size
// changes), runs its patch over OLD with run::applyPatch on files under
// /dev/shm and stops that run at a safe point it picks: as an interruption
// stops it (the journal kept), or as a kill would leave the files there (the
// target and the journal copied at that instant and put back once the run
// has returned, so what the run still held in memory is lost; a kill may
// also come at a progress report, the last of which comes after the result
// was confirmed and before the journal goes). Then the
// rest of the input changes the journal:
//   - fields of the header, of both slots' records and stash ranges, stash
//     bytes, add stash entries (changed, dropped, forged anew), redo points
//     moved to another command's position, with every checksum computed
//     again so that the journal reads as intact; or
//   - bytes flipped or set and the file cut short, checksums left as they
//     are (a damaged journal).
// Then the patch runs again (the first of these runs may be stopped or
// killed again),
// up to four times, and each run must hold to the journal's contract:
//   - no sanitizer report, crash or hang;
//   - a run that reports success leaves NEW and no journal;
//   - a failure has a message that starts with "ERROR: ";
//   - a journal that no run changed (only stopped or killed runs) is
//     finished by the next run that is not stopped;
//   - a journal that a run accepts (does not refuse as foreign) does not
//     fail every later run while it stays: some run finishes, or the journal
//     goes (refused, or removed with a result that is not NEW, which a forged
//     journal may cause). The target's file-size limit is set low (256 MiB):
//     a journal forged with a size or offset past it fails every run as a
//     full disk would, and counts only if it still does with the limit
//     lifted.
// JOURNAL_FUZZ_STUCK=log reports journals that stay accepted and failing on
// standard error instead of aborting; JOURNAL_FUZZ_VERBOSE=1 prints each
// run's outcome and the journal's records after the changes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/outcome_report.h"
#include "engine/target_operations.h"
#include "journal/journal_format.h"
#include "journal/update_model.h"
#include "payload/xxh3.h"
#include "platform/posix_text.h"
#include "run/patch_run.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

using journal::AddEntry;
using journal::JournalHeader;
using journal::RedoRecord;
using journal::StashRange;
using Kind = UpdateCommand::Kind;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "journal_resume_fuzz: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// ---- The input, read from the front; zeros once it runs out. -------------

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t bytes(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{byte()} << (8 * i);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// ---- The updates. ---------------------------------------------------------

struct Fixture {
  Update update;
  std::string patch;  // the payload's file
  // Before command k: the target's position and size (k up to the count).
  std::vector<int64_t> positions, sizes;
  int64_t checks = 0;  // safe points of a run that is not stopped
};

Bytes sparseBytes(uint64_t seed, int64_t size) {
  // Zeros, with random 4 KiB islands and one random stretch: stashes of
  // both stored bytes and ranges of zeros.
  std::mt19937_64 random(seed);
  Bytes bytes(static_cast<size_t>(size), 0);
  auto fillRandom = [&](int64_t from, int64_t n) {
    for (int64_t i = from; i < std::min(size, from + n); ++i) bytes[i] = static_cast<uint8_t>(random());
  };
  for (int64_t at = 4096; at < size; at += 256 << 10) fillRandom(at, 4096);
  fillRandom(1 << 20, 512 << 10);
  return bytes;
}

UpdateCommand move(int64_t source, int64_t destination, int64_t length) {
  UpdateCommand c{Kind::kMove, true, source, destination, length, 0, {}};
  return c;
}
UpdateCommand literal(Kind kind, bool absolute, int64_t offset, size_t count, uint8_t seed) {
  UpdateCommand c{kind, absolute, offset, 0, 0, 0, {}};
  c.data.resize(count);
  for (size_t i = 0; i < count; ++i) c.data[i] = static_cast<uint8_t>(seed + i * 7);
  return c;
}
UpdateCommand fill(int64_t offset, int64_t count, uint8_t value) {
  UpdateCommand c{Kind::kFill, true, offset, count, 0, value, {}};
  return c;
}
UpdateCommand resize(int64_t size) {
  UpdateCommand c{Kind::kResize, true, size, 0, 0, 0, {}};
  return c;
}

Update finished(Update u) {
  u.newFile = applyModel(u.oldFile, u.commands);
  return u;
}

// Moves in steps with a stash (shift below kStashlessShift), mostly zeros.
Update steppedWithStash() {
  constexpr int64_t kMiB = 1 << 20;
  Update u;
  u.oldFile = sparseBytes(21, 7 * kMiB);
  u.commands = {
      move(0, 64 << 10, 6 * kMiB + 800 * 1024),
      literal(Kind::kAdd, true, 100 << 10, 2000, 3),
      literal(Kind::kWrite, false, 10, 300, 9),
      literal(Kind::kAdd, false, 0, 5000, 1),
      move(200 << 10, 100 << 10, 6 * kMiB + 600 * 1024),
      literal(Kind::kAdd, true, 150 << 10, 4000, 5),
      fill(3 * kMiB, 5000, 0xA5),
      resize(7 * kMiB + 300 * 1024),
      move(7 * kMiB, 7 * kMiB + 1000, 4000),
      literal(Kind::kWrite, true, 7 * kMiB + 200 * 1024, 100, 2),
  };
  return finished(std::move(u));
}

// Moves in steps of their shift, no stash.
Update steppedWithoutStash() {
  constexpr int64_t kMiB = 1 << 20;
  Update u;
  u.oldFile = sparseBytes(22, 8 * kMiB + 512 * 1024);
  u.commands = {
      move(0, kMiB + 256 * 1024, 7 * kMiB + 100 * 1024),
      literal(Kind::kAdd, true, 2 * kMiB, 3000, 7),
      literal(Kind::kAdd, false, 100, 3000, 8),
      move(8 * kMiB, 8 * kMiB - 4096, 8192),
      resize(8 * kMiB),
      literal(Kind::kWrite, true, 8 * kMiB - 50, 200, 4),
  };
  return finished(std::move(u));
}

// Small: overlapping moves grouped and alone, adds that read what moves
// read and wrote, writes past the end, size changes down and up.
Update smallMixed() {
  std::mt19937_64 random(23);
  Update u;
  u.oldFile.resize(40000);
  for (auto& b : u.oldFile) b = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
  u.commands = {
      move(0, 100, 5000),
      move(6000, 5990, 3000),
      literal(Kind::kAdd, true, 5000, 800, 1),
      move(5500, 20000, 4000),
      literal(Kind::kAdd, true, 20500, 1200, 2),
      literal(Kind::kWrite, true, 42000, 500, 3),
      fill(30000, 2000, 0),
      move(30000, 31000, 9000),
      literal(Kind::kAdd, false, 10, 300, 4),
      resize(25000),
      literal(Kind::kAdd, true, 24000, 2000, 5),
      move(1000, 0, 20000),
      resize(33000),
      literal(Kind::kWrite, false, 0, 64, 6),
  };
  return finished(std::move(u));
}

std::vector<Update> makeUpdates() {
  std::vector<Update> updates;
  updates.push_back(Update::manyMoves(11, 48 << 10, 160));
  updates.push_back(Update::random(12, 200 << 10, 64 << 10));
  updates.push_back(smallMixed());
  updates.push_back(steppedWithStash());
  updates.push_back(Update::random(13, 96 << 10, 300 << 10));
  updates.push_back(steppedWithoutStash());
  return updates;
}

// The position and size before each command, by the format's rules (as
// applyModel keeps them).
void positionsOf(Fixture& f) {
  const auto& cs = f.update.commands;
  int64_t position = 0;
  int64_t size = static_cast<int64_t>(f.update.oldFile.size());
  for (const auto& c : cs) {
    f.positions.push_back(position);
    f.sizes.push_back(size);
    switch (c.kind) {
      case Kind::kMove:
        if (c.a == c.b || c.c == 0) break;
        size = std::max(size, c.b + c.c);
        position = c.a < c.b ? c.b + (c.c - 1) % kChunkSize + 1 : c.b + c.c;
        break;
      case Kind::kFill:
        position = c.a + c.b;
        size = std::max(size, position);
        break;
      case Kind::kResize:
        size = c.a;
        break;
      default:
        position = (c.absolute ? 0 : position) + c.a + static_cast<int64_t>(c.data.size());
        size = std::max(size, position);
        break;
    }
  }
  f.positions.push_back(position);
  f.sizes.push_back(size);
}

// ---- Files. --------------------------------------------------------------

std::string gDir;
bool gVerbose = false;  // JOURNAL_FUZZ_VERBOSE: each run's outcome on standard error
std::string gTarget, gJournal, gNewJournal, gTargetCopy, gJournalCopy, gNewJournalCopy;

// Copies from's bytes over to (made when missing, else written in place);
// to removed when from is missing.
void copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) {
    ::unlink(to.c_str());
    return;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) fail("open copy");
  struct stat st;
  if (::fstat(in, &st) != 0) fail("stat copy");
  off_t at = 0;
  while (at < st.st_size) {
    ssize_t n = ::sendfile(out, in, &at, static_cast<size_t>(st.st_size - at));
    if (n <= 0) fail("sendfile");
  }
  ::close(in);
  ::close(out);
}

// ---- Runs. ---------------------------------------------------------------

class FuzzNotices final : public run::Notices {
 public:
  void notice(Outcome) override {}
  bool catchInterrupts() override { return false; }
  bool stopRequested() override {
    if (checks_++ != stopAt_) return false;
    if (kill_) killHere();
    stopped_ = true;
    return true;
  }
  // Progress is reported between commands and once the result is confirmed,
  // before the journal goes: points where a run can be killed but not
  // stopped (it goes on to its end, then its files go back to these).
  void progress(uint64_t, uint64_t) override {
    if (checks_++ != stopAt_ || !kill_) return;
    killHere();
    stopped_ = true;
  }
  // What a kill here leaves: the files as they are at this instant.
  void killHere() {
    copyFile(gTarget, gTargetCopy);
    copyFile(gJournal, gJournalCopy);
    copyFile(gNewJournal, gNewJournalCopy);
  }

  int64_t checks_ = 0;
  int64_t stopAt_ = -1;
  bool kill_ = false;
  bool stopped_ = false;
};

struct RunResult {
  Outcome outcome;
  bool stopped;  // by this harness
};

RunResult runPatch(const Fixture& f, int64_t stopAt, bool kill, int64_t* checks = nullptr) {
  run::PatchFiles files;
  files.target = platform::decodeLocale(gTarget);
  files.patch = platform::decodeLocale(f.patch);
  FuzzNotices notices;
  notices.stopAt_ = stopAt;
  notices.kill_ = kill;
  Outcome outcome = run::applyPatch(files, &notices);
  if (checks) *checks = notices.checks_;
  std::wstring message = outcomeMessage(outcome, files);
  if (gVerbose) {
    std::fprintf(stderr, "run: stop at %lld%s: outcome %d (%ls), journal %s\n", static_cast<long long>(stopAt),
                 kill ? " (killed)" : "", static_cast<int>(outcome.code()), message.c_str(),
                 fileExists(gJournal) ? "kept" : "gone");
  }
  if (!outcomeIsSuccess(outcome) && message.rfind(L"ERROR: ", 0) != 0) fail("a failure without an ERROR: message");
  if (outcomeIsSuccess(outcome)) {
    if (readFile(gTarget) != f.update.newFile) fail("success reported, but the target is not NEW");
    if (fileExists(gJournal)) fail("success reported, but the journal is still there");
  }
  if (notices.stopped_ && kill) {
    // The process "died" there: what it did after the copy is undone.
    copyFile(gTargetCopy, gTarget);
    copyFile(gJournalCopy, gJournal);
    copyFile(gNewJournalCopy, gNewJournal);
  }
  return {outcome, notices.stopped_};
}

// ---- The journal, mapped. --------------------------------------------------

class MappedJournal {
 public:
  bool open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR);
    if (fd_ < 0) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || st.st_size <= 0) return false;
    size_ = st.st_size;
    void* p = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return false;
    base_ = static_cast<uint8_t*>(p);
    capacity_ = journal::kMaxStash;
    if (has(0, sizeof(JournalHeader))) {
      uint64_t c = header()->stashCapacity;
      if (c >= static_cast<uint64_t>(journal::kMaxStash) && c <= static_cast<uint64_t>(journal::kMaxRecordStash))
        capacity_ = static_cast<int64_t>(c);
    }
    return true;
  }
  ~MappedJournal() { close(); }
  void close() {
    if (base_) ::munmap(base_, static_cast<size_t>(size_));
    if (fd_ >= 0) ::close(fd_);
    base_ = nullptr;
    fd_ = -1;
  }
  void truncate(int64_t size) {
    ::munmap(base_, static_cast<size_t>(size_));
    base_ = nullptr;
    if (::ftruncate(fd_, size) != 0) fail("ftruncate");
  }

  bool has(int64_t at, int64_t n) const { return base_ && at >= 0 && n >= 0 && at <= size_ && n <= size_ - at; }
  uint8_t* at(int64_t offset) { return base_ + offset; }
  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }

  JournalHeader* header() { return reinterpret_cast<JournalHeader*>(base_); }
  int64_t slotAt(int slot) const { return journal::slotOffset(slot, capacity_); }
  RedoRecord* record(int slot) {
    return has(slotAt(slot), sizeof(RedoRecord)) ? reinterpret_cast<RedoRecord*>(at(slotAt(slot))) : nullptr;
  }
  StashRange* range(int slot, int64_t i) {
    int64_t offset = slotAt(slot) + journal::kSlotRangesOffset + i * journal::kStashRangeSize;
    if (i < 0 || i >= journal::kMaxStashRanges || !has(offset, sizeof(StashRange))) return nullptr;
    return reinterpret_cast<StashRange*>(at(offset));
  }
  int64_t stashAt(int slot) const { return slotAt(slot) + journal::kSlotStashOffset; }
  int64_t addArea() const { return journal::addAreaOffset(capacity_); }

  // The add entries that hold together (magic, count, in the file), from
  // the add area's start: offsets.
  std::vector<int64_t> entries() {
    std::vector<int64_t> found;
    for (int64_t a = addArea(); has(a, journal::kAddEntryHeaderSize);) {
      auto* e = reinterpret_cast<AddEntry*>(at(a));
      if (e->magic != journal::kAddMagic || e->count > journal::kMaxAddCount ||
          !has(a + journal::kAddEntryHeaderSize, e->count)) {
        break;
      }
      found.push_back(a);
      a += journal::kAddEntryHeaderSize + e->count;
    }
    return found;
  }
  // Where entries of the current layout end (a new one would go).
  int64_t entriesEnd() {
    auto list = entries();
    if (list.empty()) return addArea();
    auto* e = reinterpret_cast<AddEntry*>(at(list.back()));
    return list.back() + journal::kAddEntryHeaderSize + e->count;
  }

  void dump() {
    for (int slot = 0; slot < 2; ++slot) {
      RedoRecord* r = record(slot);
      if (!r) continue;
      std::fprintf(stderr, "slot %d: sequence %llu command %llu step %llu position %lld size %lld ranges %u stash %lld\n",
                   slot, static_cast<unsigned long long>(r->sequence), static_cast<unsigned long long>(r->command),
                   static_cast<unsigned long long>(r->step), static_cast<long long>(r->position),
                   static_cast<long long>(r->size), r->rangeCount, static_cast<long long>(r->stashLength));
      for (int64_t i = 0; i < std::min<int64_t>(r->rangeCount, 8); ++i) {
        StashRange* s = range(slot, i);
        if (s) std::fprintf(stderr, "  range %lld +%u%s\n", static_cast<long long>(s->offset), s->length, s->zeros ? " zeros" : "");
      }
    }
    for (int64_t a : entries()) {
      auto* e = reinterpret_cast<AddEntry*>(at(a));
      std::fprintf(stderr, "entry sequence %llu command %llu offset %lld count %u\n",
                   static_cast<unsigned long long>(e->sequence), static_cast<unsigned long long>(e->command),
                   static_cast<long long>(e->offset), e->count);
    }
  }

  // Every checksum made to hold again over the fields as they are now.
  void reseal() {
    if (!base_) return;
    if (has(0, sizeof(JournalHeader))) {
      header()->checksum = XXH3_64bits_withSeed(header(), offsetof(JournalHeader, checksum), 0);
    }
    for (int slot = 0; slot < 2; ++slot) {
      RedoRecord* r = record(slot);
      if (!r || r->rangeCount > journal::kMaxStashRanges || r->stashLength < 0 || r->stashLength > capacity_ ||
          !has(stashAt(slot), r->stashLength)) {
        continue;
      }
      uint64_t stashSum = 0;
      for (int64_t done = 0; done < r->stashLength;) {
        int64_t n = std::min(journal::kStashPiece, r->stashLength - done);
        stashSum = XXH3_64bits_withSeed(at(stashAt(slot) + done), static_cast<size_t>(n), stashSum);
        done += n;
      }
      int64_t rangeBytes = int64_t{r->rangeCount} * journal::kStashRangeSize;
      int64_t rangesAt = slotAt(slot) + journal::kSlotRangesOffset;
      if (!has(rangesAt, rangeBytes)) continue;
      uint64_t sum = XXH3_64bits_withSeed(at(rangesAt), static_cast<size_t>(rangeBytes), stashSum);
      r->checksum = XXH3_64bits_withSeed(r, offsetof(RedoRecord, checksum), sum);
    }
    for (int64_t a : entries()) {
      auto* e = reinterpret_cast<AddEntry*>(at(a));
      uint64_t seed = XXH3_64bits_withSeed(e, offsetof(AddEntry, checksum), 0);
      e->checksum = XXH3_64bits_withSeed(at(a + journal::kAddEntryHeaderSize), e->count, seed);
    }
  }

 private:
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
};

// A value for a field that holds old: near it, a bound, one of the update's,
// or any.
uint64_t pickValue(Input& in, uint64_t old, const Fixture& f, uint64_t other) {
  switch (in.byte() % 10) {
    case 0:
      return old + static_cast<uint64_t>(static_cast<int8_t>(in.byte()));
    case 1:
      return old + static_cast<uint64_t>(static_cast<int8_t>(in.byte())) * 4096;
    case 2:
      return other;
    case 3: {
      static const uint64_t kBounds[] = {0,
                                         1,
                                         ~uint64_t{0},
                                         uint64_t{INT64_MAX},
                                         uint64_t{1} << 63,
                                         uint64_t{1} << 31,
                                         uint64_t{1} << 32,
                                         (uint64_t{1} << 32) - 1,
                                         static_cast<uint64_t>(journal::kMaxStash),
                                         static_cast<uint64_t>(journal::kMaxRecordStash),
                                         static_cast<uint64_t>(journal::kMaxStashRanges),
                                         uint64_t{1} << 40};
      return kBounds[in.byte() % std::size(kBounds)];
    }
    case 4:
      return f.update.oldFile.size() + static_cast<uint64_t>(static_cast<int8_t>(in.byte()));
    case 5:
      return f.update.newFile.size() + static_cast<uint64_t>(static_cast<int8_t>(in.byte()));
    case 6:
      return in.bytes(2);
    case 7:
      return in.bytes(4);
    case 8:
      return in.bytes(8);
    default:
      return old ^ (uint64_t{1} << (in.byte() % 64));
  }
}

// Fields of the packed structs may be unaligned: assigned, never bound to a
// reference.
#define SET_FIELD(field, value) ((field) = static_cast<std::decay_t<decltype(field)>>(value))

// a + b, wrapping (forged fields may be anything).
int64_t plus(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

// One change of the journal's fields (checksums made to hold afterwards);
// false when it changed nothing.
bool mutateOnce(MappedJournal& j, Input& in, const Fixture& f) {
  const uint8_t op = in.byte();
  const int slot = (op >> 4) & 1;
  RedoRecord* r = j.record(slot);
  RedoRecord* o = j.record(1 - slot);
  switch (op % 12) {
    case 0: {  // a header field
      if (!j.has(0, sizeof(JournalHeader))) return false;
      JournalHeader* h = j.header();
      switch (in.byte() % 6) {
        case 0:
          SET_FIELD(h->stashCapacity, pickValue(in, h->stashCapacity, f, h->stashCapacity + 4096));
          break;
        case 1:
          SET_FIELD(h->version, pickValue(in, h->version, f, h->version + 1));
          break;
        case 2:
          SET_FIELD(h->oldSize, pickValue(in, h->oldSize, f, h->newSize));
          break;
        case 3:
          SET_FIELD(h->newSize, pickValue(in, h->newSize, f, h->oldSize));
          break;
        case 4:
          h->file ^= 1;
          break;
        default:
          h->payloadDigest[in.byte() % 16] ^= 1;
          break;
      }
      return true;
    }
    case 1:
    case 2: {  // a record field
      if (!r) return false;
      const RedoRecord copy = o ? *o : *r;
      switch (in.byte() % 9) {
        case 0:
          SET_FIELD(r->rangeCount, pickValue(in, r->rangeCount, f, copy.rangeCount));
          break;
        case 1:
          SET_FIELD(r->sequence, pickValue(in, r->sequence, f, copy.sequence + 1));
          break;
        case 2:
          SET_FIELD(r->command, pickValue(in, r->command, f, copy.command));
          break;
        case 3:
          SET_FIELD(r->step, pickValue(in, r->step, f, copy.step));
          break;
        case 4:
          SET_FIELD(r->position, pickValue(in, static_cast<uint64_t>(r->position), f, copy.position));
          break;
        case 5:
          SET_FIELD(r->size, pickValue(in, static_cast<uint64_t>(r->size), f, copy.size));
          break;
        case 6:
          SET_FIELD(r->stashLength, pickValue(in, static_cast<uint64_t>(r->stashLength), f, copy.stashLength));
          break;
        case 7:
          r->magic ^= 1;
          break;
        default: {
          // Another command's redo point: its position and the size there,
          // or near them.
          uint64_t k = in.bytes(2) % f.positions.size();
          r->command = k;
          r->position = f.positions[k] + (in.byte() % 4 == 0 ? static_cast<int8_t>(in.byte()) : 0);
          r->size = f.sizes[k] + (in.byte() % 4 == 0 ? static_cast<int8_t>(in.byte()) * 256 : 0);
          r->step = in.byte() % 4 == 0 ? in.byte() % 8 : 0;
          break;
        }
      }
      return true;
    }
    case 3:
    case 4: {  // a stash range's field
      if (!r) return false;
      int64_t count = std::min<int64_t>(r->rangeCount, journal::kMaxStashRanges);
      StashRange* s = j.range(slot, count > 0 ? in.bytes(2) % count : 0);
      if (!s) return false;
      switch (in.byte() % 4) {
        case 0:
          SET_FIELD(s->offset, pickValue(in, static_cast<uint64_t>(s->offset), f, plus(s->offset, s->length)));
          break;
        case 1: {
          uint32_t before = s->length;
          SET_FIELD(s->length, pickValue(in, s->length, f, s->length + 1));
          // Mostly with the record's stash length to match.
          if (!s->zeros && in.byte() % 2 == 0) r->stashLength = plus(r->stashLength, int64_t{s->length} - before);
          break;
        }
        case 2: {
          SET_FIELD(s->zeros, in.byte() % 3);
          break;
        }
        default:
          s->offset = plus(s->offset, static_cast<int8_t>(in.byte()));
          break;
      }
      return true;
    }
    case 5: {  // a range inserted or removed
      if (!r || r->rangeCount > journal::kMaxStashRanges) return false;
      int64_t count = r->rangeCount;
      if (in.byte() % 2 == 0 && count > 0) {
        int64_t i = in.bytes(2) % count;
        StashRange removed = *j.range(slot, i);
        for (int64_t k = i; k + 1 < count; ++k) *j.range(slot, k) = *j.range(slot, k + 1);
        r->rangeCount -= 1;
        if (!removed.zeros) r->stashLength = plus(r->stashLength, -int64_t{removed.length});
      } else {
        if (count >= journal::kMaxStashRanges) return false;
        int64_t i = count > 0 ? in.bytes(2) % (count + 1) : 0;
        if (!j.range(slot, count)) return false;
        for (int64_t k = count; k > i; --k) *j.range(slot, k) = *j.range(slot, k - 1);
        StashRange added{static_cast<int64_t>(in.bytes(3)), static_cast<uint32_t>(1 + in.bytes(2)),
                         static_cast<uint32_t>(in.byte() % 2)};
        *j.range(slot, i) = added;
        r->rangeCount += 1;
        if (!added.zeros) r->stashLength = plus(r->stashLength, added.length);
      }
      return true;
    }
    case 6: {  // stash bytes
      if (!r || r->stashLength <= 0) return false;
      int64_t offset = j.stashAt(slot) + static_cast<int64_t>(in.bytes(3) % static_cast<uint64_t>(r->stashLength));
      if (!j.has(offset, 1)) return false;
      *j.at(offset) ^= static_cast<uint8_t>(1 | in.byte());
      return true;
    }
    case 7:
    case 8: {  // an add entry's field, or its bytes
      auto list = j.entries();
      if (list.empty()) return false;
      int64_t a = list[in.bytes(2) % list.size()];
      auto* e = reinterpret_cast<AddEntry*>(j.at(a));
      switch (in.byte() % 6) {
        case 0:
          SET_FIELD(e->count, pickValue(in, e->count, f, e->count + 1));
          break;
        case 1:
          SET_FIELD(e->sequence, pickValue(in, e->sequence, f, e->sequence + 1));
          break;
        case 2:
          SET_FIELD(e->command, pickValue(in, e->command, f, e->command + 1));
          break;
        case 3:
          SET_FIELD(e->offset, pickValue(in, static_cast<uint64_t>(e->offset), f, plus(e->offset, e->count)));
          break;
        case 4:
          e->magic ^= 1;
          break;
        default:
          if (e->count == 0) return false;
          *j.at(a + journal::kAddEntryHeaderSize + in.bytes(2) % e->count) ^= static_cast<uint8_t>(1 | in.byte());
          break;
      }
      return true;
    }
    case 9: {  // an entry forged after the last
      int64_t a = j.entriesEnd();
      uint32_t count = static_cast<uint32_t>(in.bytes(2) % 4096);
      if (!j.has(a, journal::kAddEntryHeaderSize + count)) return false;
      RedoRecord* current = r && o ? (r->sequence >= o->sequence ? r : o) : r ? r : o;
      AddEntry e{};
      e.magic = journal::kAddMagic;
      e.count = count;
      e.sequence = current ? current->sequence : 1;
      e.command = in.bytes(2);
      e.offset = static_cast<int64_t>(in.byte() % 2 ? in.bytes(3) : f.sizes.back() - count + in.byte());
      std::memcpy(j.at(a), &e, sizeof e);
      for (uint32_t i = 0; i < count; ++i) *j.at(a + journal::kAddEntryHeaderSize + i) = in.byte();
      return true;
    }
    case 10: {  // one slot copied over the other, then its sequence set
      if (!r || !o || r->stashLength < 0 || r->stashLength > j.capacity()) return false;
      int64_t n = journal::kSlotStashOffset + r->stashLength;
      if (!j.has(j.slotAt(slot), n) || !j.has(j.slotAt(1 - slot), n)) return false;
      std::memmove(j.at(j.slotAt(1 - slot)), j.at(j.slotAt(slot)), static_cast<size_t>(n));
      o->sequence += static_cast<int8_t>(in.byte() % 3) - 1;
      return true;
    }
    default: {  // the two sequences swapped: the older record becomes current
      if (!r || !o) return false;
      std::swap(r->sequence, o->sequence);
      return true;
    }
  }
}

// One damage of the journal file, checksums left alone; false when it
// changed nothing.
bool damageOnce(MappedJournal& j, Input& in) {
  const uint8_t op = in.byte();
  const int slot = (op >> 4) & 1;
  RedoRecord* r = j.record(slot);
  // A region of the journal: the header, a slot's record, its ranges, its
  // stash, the add entries.
  int64_t begin = 0, length = sizeof(JournalHeader);
  switch ((op >> 2) % 5) {
    case 1:
      begin = j.slotAt(slot);
      length = journal::kRecordHeaderSize;
      break;
    case 2:
      begin = j.slotAt(slot) + journal::kSlotRangesOffset;
      length = r ? std::max<int64_t>(1, std::min<int64_t>(r->rangeCount, 64)) * journal::kStashRangeSize : 16;
      break;
    case 3:
      begin = j.stashAt(slot);
      length = r ? std::clamp<int64_t>(r->stashLength, 1, j.capacity()) : 4096;
      break;
    case 4:
      begin = j.addArea();
      length = std::max<int64_t>(1, j.entriesEnd() - begin);
      break;
    default:
      break;
  }
  int64_t offset = begin + static_cast<int64_t>(in.bytes(3) % static_cast<uint64_t>(length));
  switch (op % 4) {
    case 0:
    case 1:
      if (!j.has(offset, 1)) return false;
      *j.at(offset) ^= static_cast<uint8_t>(1u << (in.byte() % 8));
      return true;
    case 2:
      if (!j.has(offset, 1)) return false;
      *j.at(offset) = in.byte();
      return true;
    default:
      if (offset >= j.size()) return false;
      j.truncate(offset);
      return true;
  }
}

// ---- The whole. ------------------------------------------------------------

std::vector<Fixture>* gFixtures;
bool gStuckAborts = true;
int64_t gPastLimit = 0;  // journals that only the file-size limit kept from an end

void setUp() {
  // A journal forged with a size or offset past the file system's reach
  // meets this limit: an error, as in the applier, not SIGXFSZ.
  std::signal(SIGXFSZ, SIG_IGN);
  // (The soft limit only: it is lifted again where a journal meets it.)
  rlimit limit;
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t{256} << 20);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  gVerbose = std::getenv("JOURNAL_FUZZ_VERBOSE") != nullptr;
  const char* stuck = std::getenv("JOURNAL_FUZZ_STUCK");
  gStuckAborts = !(stuck && std::strcmp(stuck, "log") == 0);

  gDir = "/dev/shm/selfpatch-journal-fuzz-" + std::to_string(::getpid());
  ::mkdir(gDir.c_str(), 0755);
  gTarget = gDir + "/target";
  run::PatchFiles files;
  files.target = platform::decodeLocale(gTarget);
  platform::encodeLocale(run::journalPath(files), gJournal);
  gNewJournal = gJournal + ".new";
  gTargetCopy = gDir + "/killed-target";
  gJournalCopy = gDir + "/killed-journal";
  gNewJournalCopy = gDir + "/killed-journal-new";
  std::atexit([] {
    if (gPastLimit) {
      std::fprintf(stderr, "journal_resume_fuzz: %lld forged journals ended only past the file-size limit\n",
                   static_cast<long long>(gPastLimit));
    }
    for (const std::string& p : {gTarget, gJournal, gNewJournal, gTargetCopy, gJournalCopy, gNewJournalCopy})
      ::unlink(p.c_str());
    for (size_t i = 0; gFixtures && i < gFixtures->size(); ++i) ::unlink((*gFixtures)[i].patch.c_str());
    ::rmdir(gDir.c_str());
  });

  gFixtures = new std::vector<Fixture>;
  for (Update& u : makeUpdates()) {
    Fixture f;
    f.update = std::move(u);
    f.patch = gDir + "/patch" + std::to_string(gFixtures->size());
    writeFile(f.patch, f.update.payload());
    positionsOf(f);
    // A run not stopped: NEW, and how many safe points a run has.
    writeFile(gTarget, f.update.oldFile);
    RunResult done = runPatch(f, -1, false, &f.checks);
    if (!done.outcome.ok()) fail("a fixed update does not apply");
    if (gVerbose) std::fprintf(stderr, "update %zu: %lld points to stop at\n", gFixtures->size(), static_cast<long long>(f.checks));
    gFixtures->push_back(std::move(f));
  }
}

// Seeds for an empty corpus: each update, each way of stopping, with no
// change and with one change of each kind.
void writeSeeds(const std::string& corpus) {
  struct stat st;
  if (::stat(corpus.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (size_t u = 0; u < gFixtures->size(); ++u) {
    const int64_t checks = (*gFixtures)[u].checks;
    for (int mode = 0; mode < 4; ++mode) {
      const bool kill = mode & 1, raw = mode & 2;
      for (int64_t stop : {checks / 4, checks / 2, checks - 1}) {
        const std::vector<Bytes> changes =
            raw ? std::vector<Bytes>{{}, {0x04, 0x10, 0, 0, 3}, {0x0C, 0x40, 0, 0, 0}, {0x13, 0x00, 0, 0}}
                : std::vector<Bytes>{{},
                                     {0x01, 0x08, 0x03, 0x00, 0x00, 0x00, 0x00},
                                     {0x06, 0x10, 0x00, 0x00, 0x01},
                                     {0x09, 0x20, 0x00, 0x05, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00},
                                     {0x0A, 0x01},
                                     {0x0B},
                                     {0x03, 0x00, 0x00, 0x00, 0x03, 0x05, 0x10}};
        for (const Bytes& change : changes) {
          Bytes seed = {static_cast<uint8_t>(u | (kill ? 8 : 0) | (raw ? 0x30 : 0)),
                        static_cast<uint8_t>(stop), static_cast<uint8_t>(stop >> 8), 0, 0};
          seed.insert(seed.end(), change.begin(), change.end());
          char name[64];
          std::snprintf(name, sizeof name, "/seed-%zu-%d-%lld-%zu", u, mode, static_cast<long long>(stop),
                        static_cast<size_t>(&change - changes.data()));
          writeFile(corpus + name, seed);
        }
      }
    }
  }
}

bool emptyDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return false;
  while (dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return false;
  }
  return true;
}

void removeRunFiles() {
  for (const std::string& p : {gJournal, gNewJournal, gTargetCopy, gJournalCopy, gNewJournalCopy})
    ::unlink(p.c_str());
}

void fuzzOne(Input& in) {
  std::signal(SIGXFSZ, SIG_IGN);  // (libFuzzer sets its own handler after setUp)
  const uint8_t first = in.byte();
  const Fixture& f = (*gFixtures)[(first & 7) % gFixtures->size()];
  const bool kill = (first >> 3) & 1;
  const bool raw = ((first >> 4) & 3) == 3;  // else the checksums are made to hold
  const int64_t stopAt = static_cast<int64_t>(in.bytes(2) % static_cast<uint64_t>(f.checks + 1));
  const uint64_t second = in.bytes(2);
  const int64_t stopAgain = second & 0x8000 ? static_cast<int64_t>((second & 0x3fff) % (f.checks + 1)) : -1;
  const bool killAgain = second & 0x4000;

  removeRunFiles();
  writeFile(gTarget, f.update.oldFile);
  RunResult first_run = runPatch(f, stopAt, kill);
  if (!first_run.stopped) return;  // it finished: nothing left to resume

  bool changed = false;
  if (fileExists(gJournal)) {
    MappedJournal j;
    if (j.open(gJournal)) {
      for (int n = 0; n < 64 && !in.empty(); ++n) {
        bool did = raw ? damageOnce(j, in) : mutateOnce(j, in, f);
        changed = changed || did;
        if (raw && j.size() > 0 && !j.has(0, 1)) break;  // truncated: unmapped
      }
      if (!raw) j.reseal();
      if (gVerbose) j.dump();
    }
  }

  // Run again: the first of these runs may be stopped again.
  bool accepted = false;
  Outcome last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    RunResult again = runPatch(f, attempt == 0 ? stopAgain : -1, attempt == 0 && killAgain);
    if (again.stopped) continue;
    if (outcomeIsSuccess(again.outcome)) return;
    if (!changed) fail("a journal left by a stopped or killed run does not finish");
    // A journal refused (foreign), or gone: nothing stays to be finished.
    if (again.outcome.code() == Outcome::kForeignJournal || !fileExists(gJournal)) return;
    accepted = true;
    last = again.outcome;
  }
  if (!accepted) return;
  if (last.code() == Outcome::kTargetIo) {
    // A forged size or stash offset past the file-size limit (setUp): the
    // run fails, and keeps the journal, as it would on a full disk. Without
    // the limit the same journal must come to an end.
    rlimit limited, unlimited;
    ::getrlimit(RLIMIT_FSIZE, &limited);
    unlimited = {limited.rlim_max, limited.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    RunResult unbound = runPatch(f, -1, false);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    if (outcomeIsSuccess(unbound.outcome) || unbound.outcome.code() == Outcome::kForeignJournal ||
        !fileExists(gJournal)) {
      ++gPastLimit;
      return;
    }
  }
  if (gStuckAborts) fail("a journal stays accepted while every run fails");
  std::fprintf(stderr, "journal_resume_fuzz: stuck journal\n");
}

}  // namespace
}  // namespace selfpatch::testing

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  selfpatch::testing::setUp();
  // The corpus: the first argument that is no option.
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] == '-') continue;
    if (selfpatch::testing::emptyDirectory((*argv)[i])) selfpatch::testing::writeSeeds((*argv)[i]);
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  selfpatch::testing::Input in(data, size);
  selfpatch::testing::fuzzOne(in);
  return 0;
}
