// What a target is to a patch, found without changing anything: the target
// and the patch's own file are opened for reading only, and a journal beside
// the target is read, never made, changed or removed.
//
//   format 1.1  the payload's own checks, then the target hashed whole:
//               OLD (kOld), NEW (kNew), or neither (kOther); with a journal
//               of this patch for this file beside it (the run that wrote it
//               was stopped), a target that is not OLD is kHalfPatched:
//               running the patch finishes it;
//   format 1.0  the sampled check of the payload's verify regions: all of
//               them match (kNew), or not (kMaybeOld: a 1.0 payload can't
//               tell OLD from another file).
#pragma once

#include "payload/outcome.h"
#include "run/patch_run.h"

namespace selfpatch::run {

enum class TargetState {
  kOld,          // the file this patch updates: running it patches it
  kNew,          // already patched (1.0: every verify region matches)
  kHalfPatched,  // 1.1: a run of this patch on this file was stopped; its journal is beside it
  kOther,        // 1.1: neither OLD nor NEW, and no journal of this patch for it
  kMaybeOld,     // 1.0: a verify region differs (or there are none): OLD or another file
};

struct TargetCheck {
  TargetState state = TargetState::kOther;
  // kDone when the check could tell; else why it could not, as a run of the
  // patch would report it (the target or the patch can't be opened or read,
  // the payload is not supported or damaged, ...). kForeignJournal says that
  // a journal beside the target is another patch's or another file's (a run
  // would refuse); state then says what the target itself is.
  Outcome outcome = Outcome::kDone;
  // Format 1.0: the state is what the payload's verify regions tell.
  bool sampled = false;
};

TargetCheck checkTarget(const PatchFiles& files);

}  // namespace selfpatch::run
