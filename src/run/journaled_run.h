// A format 1.1 run that finishes when it is run again after being killed,
// stopped or cut off by a power loss (journal_format.h has the rules):
//
//   1. the payload's own checks (Format11Run::checkPayload);
//   2. a journal beside the target?
//        another patch's or another file's, or unreadable: refuse, untouched;
//        this patch's for this file: the target reads as NEW -> remove the
//        journal, done; as OLD -> start over in it; else resume: replay
//        from the journal's redo point (the source check is skipped);
//        none: the target check (NEW: already patched; OLD: go on; else
//        refuse), then a new journal (when none can be made, e.g. in a
//        read-only directory, the run goes on without one);
//   3. the commands through a JournalingExecutor over the target's stream,
//      with a WriteAheadGuard beneath it; SIGINT/SIGTERM/SIGHUP (Ctrl+C,
//      Ctrl+Break, console close) stop it at the next safe point
//      (kInterrupted), the journal kept;
//   4. the result synced and read back as NEW (Format11Run::runCommands);
//      then the journal is removed.
#pragma once

#include <string>

#include "journal/journal.h"
#include "payload/outcome.h"
#include "run/format11_run.h"
#include "run/patch_run.h"
#include "run/run_files.h"

namespace selfpatch::run {

// The binding of the journal of run (after its checkPayload) over the target
// at path: this patch (its payload digest and identity) and this file. False
// when the file's identity can't be had (the run then keeps no journal).
bool bindJournal(const std::wstring& target, const Format11Run& run, journal::Binding& binding);

// The run of a 1.1.0 payload; both files are closed when it returns.
Outcome runJournaled(const PatchFiles& names, RunFiles& files, const PayloadPlace& payload, Notices* notices);

}  // namespace selfpatch::run
