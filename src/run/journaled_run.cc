#include "run/journaled_run.h"

#include <algorithm>
#include <cstring>

#include "journal/journaling_executor.h"
#include "journal/resumable_run.h"
#include "journal/write_ahead_guard.h"
#include "platform/file_system.h"
#include "platform/interrupt.h"
#include "run/format11_run.h"

namespace selfpatch::run {

namespace {

using journal::JournalingExecutor;
using journal::ResumableRun;

// Steps 2 to 4, once the payload passed its checks.
Outcome runWithJournal(const PatchFiles& names, RunFiles& files, Format11Run& run, Notices* notices) {
  const Payload11Layout& layout = run.layout();

  journal::Binding binding;
  bool bound = bindJournal(names.target, run, binding);

  journal::PathJournalPlace place(names.target);
  ResumableRun journal(place, binding);
  if (!notices || notices->catchInterrupts()) platform::installInterruptHandlers();
  // However the run ends, a console close handler waiting for it may return
  // (once the files are closed: this is destroyed after every close below).
  struct Stopped {
    ~Stopped() { platform::runStopped(); }
  } stopped;

  bool resume = false;  // a journal of this patch for this file was found
  if (bound) {
    if (Outcome found = journal.find(resume); !found.ok()) {
      files.close();
      return found;
    }
  }

  int64_t targetSize = files.target->size();
  Outcome target = run.checkTarget();
  switch (target.code()) {
    case Outcome::kAlreadyPatched:
      if (resume) {
        // The run before finished all but this; what it wrote may not be on
        // stable storage yet (it was killed before its last sync).
        bool synced = journal.completeOver(*files.target);
        files.close();
        return synced ? Outcome::kDone : Outcome::kTargetIo;
      }
      files.close();
      return Outcome::kAlreadyPatched;
    case Outcome::kDone:  // OLD
      if (resume) {
        resume = false;
        if (!journal.restart(targetSize)) {
          journal.keep();
          files.close();
          return Outcome::kJournalIo;
        }
      } else {
        // Adds take at most the data stream's bytes and an entry header for
        // every byte of the command stream.
        uint64_t addBound = std::min<uint64_t>(layout.data.decodedLength, uint64_t{1} << 40) +
                            std::min<uint64_t>(layout.commands.decodedLength, uint64_t{1} << 40) *
                                static_cast<uint64_t>(journal::kAddEntryHeaderSize);
        Outcome started = bound ? journal.start(targetSize, addBound) : Outcome::kNoJournal;
        if (started.code() == Outcome::kNoJournal) {
          // No journal can be made here (a read-only directory): go on
          // without one, but not silently.
          if (notices) notices->notice(started);
        } else if (!started.ok()) {
          // A disk too full for the journal: refused before the target
          // changes, rather than stopped halfway when it fills.
          files.close();
          return started;
        }
      }
      break;
    case Outcome::kNotTheFile:
      if (resume) {
        if (journal.renew()) break;
        journal.keep();
        files.close();
        return Outcome::kJournalIo;
      }
      files.close();
      return Outcome::kNotTheFile;
    default:  // the target could not be read
      files.close();
      journal.keep();
      return target;
  }

  journal::Journal* log = journal.journal();
  bool guarded = files.target->interpose([log](std::unique_ptr<platform::FileIo> file) {
    auto guard = std::make_unique<journal::WriteAheadGuard>(std::move(file));
    guard->setJournal(log);
    return guard;
  });
  JournalingExecutor executor(*files.target, log, resume);
  run.setReadBackWhileSyncing(log == nullptr);
  // Without a journal nothing orders the target's writes against other
  // syncs: a second pass over a part of it can go out to the disk at once.
  files.target->setWriteBehind(log == nullptr);
  run.setReadBackWhileWritingBack(log != nullptr);
  Outcome done = guarded ? executor.begin() : Outcome::kTargetIo;
  if (notices) {
    executor.setStopCheck([](void* n) { return static_cast<Notices*>(n)->stopRequested(); }, notices);
  }
  if (done.ok()) done = run.runCommands(executor, notices);
  files.close();
  // A run stopped by an interruption, failing I/O, memory running out or a
  // patch file that changed finishes when run again: its journal stays. A
  // payload whose vouched bytes the decoder refuses, or a result that is not
  // NEW, can't be finished by any run: its journal goes. (A journal that
  // can't be removed now is removed by the next run.)
  if (done.ok() || run.failedForGood()) {
    journal.complete();
  } else {
    journal.keep();
  }
  return done;
}

}  // namespace

bool bindJournal(const std::wstring& target, const Format11Run& run, journal::Binding& binding) {
  const Payload11Layout& layout = run.layout();
  binding = journal::Binding{};
  std::memcpy(binding.payloadDigest, run.payloadDigest().data(), sizeof binding.payloadDigest);
  binding.oldSize = layout.oldSize;
  std::memcpy(binding.oldDigest, layout.oldDigest.data(), 16);
  binding.newSize = layout.newSize;
  std::memcpy(binding.newDigest, layout.newDigest.data(), 16);
  platform::FileIdentity identity;
  bool bound = platform::fileIdentity(target, identity);
  binding.file = identity.file;
  binding.birth = identity.birth;
  binding.generation = identity.generation;
  return bound;
}

Outcome runJournaled(const PatchFiles& names, RunFiles& files, const PayloadPlace& payload,
                     Notices* notices) {
  Format11Run run(files, payload);
  if (Outcome checked = run.checkPayload(); !checked.ok()) return checked;
  return runWithJournal(names, files, run, notices);
}

}  // namespace selfpatch::run
