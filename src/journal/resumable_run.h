// The journal's part in a 1.1 run: finding a journal and deciding what it
// means, making a new one, and removing it once the target is NEW.
//
//   find()      kDone, fits false: no journal: check the target, then start()
//               kDone, fits true: this patch's journal for this file: resume
//                         (skip the source check; replay from the record)
//               kForeignJournal: another patch's, another file's, or
//                         unreadable: refuse, change nothing
//   start()     makes the journal, whole (allocated, not sparse), under
//               its temporary name; its first sync, before the target's
//               first change, publishes it; kNoJournal when it can't
//               be made (the run goes on without one, saying so),
//               kJournalIo when its space can't be had (the run refuses: a
//               disk that fills during the run would stop it halfway)
//   restart()   a fitting journal over a target that reads as OLD: run from
//               the first command again
//   complete()  after the target was synced and read back as NEW
#pragma once

#include <cstdint>
#include <memory>

#include "journal/journal.h"
#include "journal/journal_place.h"
#include "payload/outcome.h"
#include "platform/file_stream.h"

namespace selfpatch::journal {

class ResumableRun {
 public:
  ResumableRun(JournalPlace& place, const Binding& binding) : place_(place), binding_(binding) {}
  // A journal still open is kept (keep()).
  ~ResumableRun() { keep(); }
  ResumableRun(const ResumableRun&) = delete;
  ResumableRun& operator=(const ResumableRun&) = delete;

  // syncFirst false: a look that writes nothing (a check that changes
  // nothing opens the journal for reading only).
  Outcome find(bool& fits, bool syncFirst = true);
  // After kFits, before the target changes: the current record written
  // again (Journal::rewriteCurrent). False on an I/O error.
  bool renew();
  // addBound: the most the patch's adds take in the add stash, entries
  // included (the journal's size follows from it and OLD's and NEW's).
  Outcome start(int64_t targetSize, uint64_t addBound);
  bool restart(int64_t targetSize);
  // Removes the journal; false when it can't be removed.
  bool complete();
  // A fitting journal over a target that reads as NEW: the target is synced
  // (what the run before wrote may still be unsynced), then the journal
  // removed. False when the sync fails (the journal stays).
  bool completeOver(platform::FileStream& target);
  // Closes the journal and leaves it in place (a failed or stopped run).
  void keep();

  Journal* journal() { return journal_.get(); }
  const std::wstring& path() const { return place_.path(); }

 private:
  JournalPlace& place_;
  Binding binding_;
  std::unique_ptr<Journal> journal_;
};

}  // namespace selfpatch::journal
