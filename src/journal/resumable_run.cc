#include "journal/resumable_run.h"

namespace selfpatch::journal {

Outcome ResumableRun::find(bool& fits, bool syncFirst) {
  fits = false;
  if (!place_.exists()) return Outcome::kDone;
  auto file = place_.open();
  if (!file) return Outcome::kForeignJournal;
  auto journal = std::make_unique<Journal>(std::move(file));
  Binding found;
  if (!journal->readHeader(found) || !(found == binding_) || !journal->readCurrent(syncFirst)) {
    return Outcome::kForeignJournal;
  }
  journal_ = std::move(journal);
  fits = true;
  return Outcome::kDone;
}

bool ResumableRun::renew() { return journal_ && journal_->rewriteCurrent(); }

Outcome ResumableRun::start(int64_t targetSize, uint64_t addBound) {
  auto file = place_.create();
  if (!file) return Outcome::kNoJournal;
  auto journal = std::make_unique<Journal>(std::move(file));
  int64_t capacity = Journal::stashCapacityFor(binding_.oldSize, binding_.newSize);
  // Published under its name once complete and synced (rule 1): at its
  // first sync, which comes before the target's first change.
  journal->publishAtFirstSync(place_);
  if (!journal->initialize(binding_, RedoPoint{0, 0, 0, targetSize}, capacity,
                           Journal::sizeFor(addBound, capacity))) {
    bool noSpace = journal->noSpace();
    journal->close();
    place_.remove();
    return noSpace ? Outcome::kJournalIo : Outcome::kNoJournal;
  }
  journal_ = std::move(journal);
  return Outcome::kDone;
}

bool ResumableRun::restart(int64_t targetSize) {
  return journal_ && journal_->writeRecord(RedoPoint{0, 0, 0, targetSize}, 0);
}

bool ResumableRun::complete() {
  if (journal_) journal_->close();
  journal_.reset();
  return place_.remove();
}

bool ResumableRun::completeOver(platform::FileStream& target) {
  if (!target.sync()) {
    keep();
    return false;
  }
  complete();  // a journal that can't be removed now is removed by the next run
  return true;
}

void ResumableRun::keep() {
  // A journal not yet published was made by this run, which then changed
  // nothing: it is kept as a stopped run's journal is, published (one that
  // can't be is removed: the target reads as OLD, no run needs it).
  bool kept = !journal_ || journal_->published() || journal_->syncPending();
  if (journal_) journal_->close();
  journal_.reset();
  if (!kept) place_.remove();
}

}  // namespace selfpatch::journal
