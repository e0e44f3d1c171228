// Every outcome of a run, its console message and what the user is told: the
// table of outcomes in README.md ("Running a patch"), in code. Each message
// is a wide format that begins "ERROR: " (a notice's "WARNING: ") and ends in
// two newlines; its argument, a wide string, is what the row names.
#include "app/outcome_report.h"

#include <iterator>
#include <string>

#include "app/runner.h"
#include "platform/platform.h"

namespace selfpatch {

namespace {

// What a message's %ls stands for.
enum class Names {
  kNothing,
  kTarget,   // the target's path, as given
  kPatch,    // the patch's own path
  kJournal,  // the journal beside the target
  kVersion,  // the payload's version, three numbers (%ls.%ls.%ls)
  kCommand,  // the undefined command byte, two hex digits
};

struct Row {
  Outcome::Code code;
  const wchar_t* message;  // null: nothing on standard output
  Names names;
  bool success;  // "完成" and exit status 0; else "失败" and 1
};

// clang-format off
constexpr Row kOutcomes[] = {
  // outcome                        standard output                                                  names            success
  {Outcome::kDone,                  nullptr,                                                         Names::kNothing, true},
  {Outcome::kAlreadyPatched,        L"ERROR: %ls was already patched\n\n",                           Names::kTarget,  true},
  {Outcome::kWrongArgumentCount,    nullptr,                                                         Names::kNothing, false},
  {Outcome::kTargetOpenFailed,      L"ERROR: open file %ls failed\n\n",                              Names::kTarget,  false},
  {Outcome::kPatchOpenFailed,       L"ERROR: open file %ls failed\n\n",                              Names::kPatch,   false},
  {Outcome::kTargetNotRegular,      L"ERROR: %ls is not a regular file\n\n",                         Names::kTarget,  false},
  {Outcome::kTargetBusy,            L"ERROR: %ls is being patched by another process\n\n",           Names::kTarget,  false},
  {Outcome::kNotSupported,          L"ERROR: not support patch file %ls\n\n",                        Names::kPatch,   false},
  {Outcome::kVersionNotSupported,   L"ERROR: not support patch file version %ls.%ls.%ls\n\n",        Names::kVersion, false},
  {Outcome::kUnknownCommand,        L"ERROR: unknown patch command %ls\n\n",                         Names::kCommand, false},
  {Outcome::kTruncated,             L"ERROR: patch file %ls is truncated\n\n",                       Names::kPatch,   false},
  {Outcome::kTargetIo,              L"ERROR: write file %ls failed\n\n",                             Names::kTarget,  false},
  {Outcome::kOutOfMemory,           L"ERROR: out of memory\n\n",                                     Names::kNothing, false},
  {Outcome::kPatchDamaged,          L"ERROR: patch file %ls is damaged\n\n",                         Names::kPatch,   false},
  {Outcome::kNotTheFile,            L"ERROR: %ls is not the file this patch updates\n\n",            Names::kTarget,  false},
  {Outcome::kNotPatchedCorrectly,   L"ERROR: %ls was not patched correctly\n\n",                     Names::kTarget,  false},
  {Outcome::kInterrupted,           L"ERROR: patching %ls was interrupted; run the patch again to finish\n\n",
                                                                                                     Names::kTarget,  false},
  {Outcome::kForeignJournal,        L"ERROR: %ls was left by another patch or for another file; run that patch again, "
                                    L"or delete it if the file was restored\n\n",                    Names::kJournal, false},
  {Outcome::kJournalIo,             L"ERROR: write file %ls failed\n\n",                             Names::kJournal, false},
  {Outcome::kPatchChanged,          L"ERROR: patch file %ls changed during the run; run the patch again to finish\n\n",
                                                                                                     Names::kPatch,   false},
  // A notice, printed while the run goes on (it never ends a run).
  {Outcome::kNoJournal,             L"WARNING: no journal for %ls; an interrupted run cannot be resumed\n\n",
                                                                                                     Names::kTarget,  true},
};
// clang-format on

// The outcome texts, as code page 936 bytes.
constexpr const char* kOutcomeDone = "\xCD\xEA\xB3\xC9";    // 完成
constexpr const char* kOutcomeFailed = "\xCA\xA7\xB0\xDC";  // 失败

// Every code has its row, in the order of the codes.
constexpr bool rowsInOrder() {
  for (size_t i = 0; i < std::size(kOutcomes); ++i) {
    if (kOutcomes[i].code != static_cast<Outcome::Code>(i)) return false;
  }
  return std::size(kOutcomes) == Outcome::kNoJournal + 1u;
}
static_assert(rowsInOrder(), "kOutcomes needs one row per Outcome::Code, in order");

const Row& rowOf(const Outcome& outcome) { return kOutcomes[outcome.code()]; }

}  // namespace

std::wstring outcomeMessage(const Outcome& outcome, const run::PatchFiles& files) {
  const Row& row = rowOf(outcome);
  if (row.message == nullptr) return std::wstring();
  switch (row.names) {
    case Names::kNothing:
      break;
    case Names::kTarget:
      return formatWide(row.message, files.target.c_str());
    case Names::kPatch:
      return formatWide(row.message, files.patch.c_str());
    case Names::kJournal:
      return formatWide(row.message, run::journalPath(files).c_str());
    case Names::kVersion: {
      std::wstring major = narrowToWide(formatNarrow("%hhu", outcome.versionPart(0)));
      std::wstring minor = narrowToWide(formatNarrow("%hhu", outcome.versionPart(1)));
      std::wstring patch = narrowToWide(formatNarrow("%hhu", outcome.versionPart(2)));
      return formatWide(row.message, major.c_str(), minor.c_str(), patch.c_str());
    }
    case Names::kCommand:
      return formatWide(row.message, narrowToWide(formatNarrow("%02hhX", outcome.command())).c_str());
  }
  return formatWide(row.message);
}

void printOutcomeMessage(const Outcome& outcome, const run::PatchFiles& files) {
  std::wstring message = outcomeMessage(outcome, files);
  if (!message.empty()) platform::writeConsole(message);
}

bool outcomeIsSuccess(const Outcome& outcome) { return rowOf(outcome).success; }

int reportOutcome(const Outcome& outcome, const run::PatchFiles& files) {
  printOutcomeMessage(outcome, files);
  bool success = outcomeIsSuccess(outcome);
  platform::showOutcome(codePageToWide(success ? kOutcomeDone : kOutcomeFailed, platform::kCodePage936));
  return success ? 0 : 1;
}

}  // namespace selfpatch
