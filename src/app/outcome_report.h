// The applier's one voice: what the user sees of a run's outcome.
#pragma once

#include <string>

#include "payload/outcome.h"
#include "run/patch_run.h"

namespace selfpatch {

// The outcome's console message, naming the run's files; empty when it has
// none.
std::wstring outcomeMessage(const Outcome& outcome, const run::PatchFiles& files);

// Prints the outcome's console message on standard output, if it has one,
// naming the run's files.
void printOutcomeMessage(const Outcome& outcome, const run::PatchFiles& files);

// Prints each notice of a run at once, naming the run's files.
class PrintedNotices final : public run::Notices {
 public:
  explicit PrintedNotices(const run::PatchFiles& files) : files_(files) {}
  void notice(Outcome notice) override { printOutcomeMessage(notice, files_); }

 private:
  const run::PatchFiles& files_;
};

// Whether the user is told the run succeeded ("完成", exit status 0) or
// failed ("失败", exit status 1).
bool outcomeIsSuccess(const Outcome& outcome);

// Prints the message, then shows the outcome (a message box on Windows, a
// line on standard error on POSIX); returns the exit status.
int reportOutcome(const Outcome& outcome, const run::PatchFiles& files);

}  // namespace selfpatch
