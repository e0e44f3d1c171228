// A patch run, from opening its files to closing them:
//   1. the target is opened for update: a regular file, locked for the run;
//   2. the patch's own file is opened for reading, and its trailer leads
//      back to the payload's first byte (payload_end.h: where the payload of
//      a signed Windows patch ends);
//   3. the payload's magic and version choose the run: 1.1.0 the resumable
//      1.1 run (journaled_run.h), 1.0.0 and every 0.x.y the 1.0 run
//      (format10_run.h); any other version is not supported.
// Every file it opened is closed when it returns. It prints nothing: its
// outcome says how the run ended, and its notices what it met on the way,
// for src/app to tell the user.
#pragma once

#include <cstdint>
#include <string>

#include "payload/outcome.h"

namespace selfpatch::run {

struct PatchFiles {
  std::wstring target;     // the file to patch, as given (messages name it so)
  std::wstring patch;      // the patch's own path, as messages name it
  std::wstring patchFile;  // where the patch is opened for reading; empty: patch
};

// What a run tells the user while it goes on: a notice (an outcome that
// ends nothing, such as kNoJournal), for src/app to print at once; and, for
// a caller in the same process (the library), how far a 1.1 run's commands
// have come and whether it is to stop.
class Notices {
 public:
  virtual void notice(Outcome notice) = 0;
  // done out of total bytes of the command stream, growing; done == total
  // once the result was read back as NEW.
  virtual void progress(uint64_t /*done*/, uint64_t /*total*/) {}
  // Whether the run is to stop at its next safe point, as an interruption
  // stops it (kInterrupted, the journal kept: a later run finishes it).
  virtual bool stopRequested() { return false; }
  // Whether the run catches SIGINT, SIGTERM and SIGHUP (Ctrl+C, Ctrl+Break,
  // console close) to stop at its next safe point, as the patch executable
  // does; the handlers stay installed. A library's caller may keep its own.
  virtual bool catchInterrupts() { return true; }

 protected:
  ~Notices() = default;
};

// Runs the patch once; notices go to notices, when given.
Outcome applyPatch(const PatchFiles& files, Notices* notices = nullptr);

// The journal a resumable run keeps beside the target, as messages name it.
std::wstring journalPath(const PatchFiles& files);

}  // namespace selfpatch::run
