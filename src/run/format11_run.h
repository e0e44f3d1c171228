// The steps of a format 1.1 run, after those every run shares (patch_run.h):
//   1. checkPayload: the header, identity and sizes are valid and the
//      payload's bytes match its digest; else kPatchDamaged, target
//      untouched (nothing of it has been read or written yet). From then on
//      the streams read only bytes the digest vouched for (vouched_payload.h);
//      bytes that read otherwise are kPatchChanged;
//   2. checkTarget: the target, hashed once whole, is NEW (kAlreadyPatched),
//      OLD (kDone: go on), or anything else (kNotTheFile, untouched);
//   3. runCommands: the commands through a TargetExecutor, in order;
//   4. then (still runCommands) the executor puts every change on stable
//      storage and the target is read back from the file and hashed; a
//      result other than NEW is kNotPatchedCorrectly. (Where the system can
//      sync in the background, the read-back runs while it does.)
// journaled_run.h puts them together, with the journal around step 3.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/stream_sources.h"
#include "engine/target_executor.h"
#include "payload/digest128.h"
#include "payload/identity.h"
#include "payload/outcome.h"
#include "payload/stream_source.h"
#include "payload/vouched_payload.h"
#include "run/patch_run.h"
#include "run/run_files.h"

namespace selfpatch::run {

class Format11Run {
 public:
  Format11Run(RunFiles& files, const PayloadPlace& payload) : files_(files), payload_(payload) {}

  Outcome checkPayload();
  // Leaves both files open.
  Outcome checkTarget();
  // kDone once the result was read back as NEW and the files are closed.
  // Progress, when notices are given, in bytes of the command stream.
  Outcome runCommands(TargetExecutor& executor, Notices* notices = nullptr);
  // Whether runCommands may start the target's sync ahead and read the
  // result back meanwhile (FileStream::startSync): worth it where the
  // executor's finish writes nothing more (a run without a journal); a
  // journaled run's finish still writes held-back changes, which would be
  // read back a second time, and a sync made by a child process would make
  // the writes meanwhile copy the pages they touch.
  void setReadBackWhileSyncing(bool on) { readBackWhileSyncing_ = on; }
  // Whether runCommands, where it does not start a sync ahead, has the
  // executor write out what it holds back (TargetExecutor::writeOut), starts
  // the target's write-back (FileStream::startWriteBack) and reads the
  // result back while the disk writes, before the executor's finish waits
  // for it: for a journaled run, whose finish would otherwise sync first.
  void setReadBackWhileWritingBack(bool on) { readBackWhileWritingBack_ = on; }

  const Payload11Layout& layout() const { return layout_; }
  // The payload's digest as checkPayload read and confirmed it.
  const Digest128& payloadDigest() const { return payloadDigest_; }
  // After runCommands failed: whether no later run of this patch can do
  // better (the payload's vouched bytes hold commands it refuses, or the
  // result is not NEW). Every other failure (an I/O error, memory, the
  // patch file changing under the run, the executor stopping) may pass.
  bool failedForGood() const { return failedForGood_; }

 private:
  // Hashes the target from the start as the file holds it (beneath the
  // stream's window), up to limit + 1 bytes: size is what was read. False
  // when a read fails.
  bool hashTargetFile(uint64_t limit, uint64_t& size, Digest128& digest);

  RunFiles& files_;
  const PayloadPlace& payload_;
  Payload11Layout layout_;
  std::unique_ptr<uint8_t[]> piece_;  // kHashPiece bytes for hashing
  codec::PayloadSources sources_;
  VouchedPayload* vouched_ = nullptr;  // beneath the patch's stream, which owns it
  Digest128 payloadDigest_{};
  bool failedForGood_ = false;
  bool readBackWhileSyncing_ = false;
  bool readBackWhileWritingBack_ = false;
};

}  // namespace selfpatch::run
