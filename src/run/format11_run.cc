#include "run/format11_run.h"

#include <algorithm>
#include <new>

#include "codec/stream_sources.h"
#include "engine/command_decoder.h"

namespace selfpatch::run {

namespace {

using Origin = platform::FileStream::Origin;

// Files are hashed in pieces of this size (reads of the stream's window size
// or more go straight to the file).
constexpr size_t kHashPiece = size_t{256} << 10;

// Results smaller than this are read back after the sync, as they take less
// time to read back than a sync started ahead costs (a child process).
constexpr uint64_t kReadBackWhileSyncingFrom = uint64_t{16} << 20;

}  // namespace

Outcome Format11Run::checkPayload() {
  platform::FileStream& patch = *files_.patch;
  const int64_t payloadBegin = payload_.begin;
  const uint64_t payloadLength = payload_.length;
  uint8_t front[kMaxPayload11Front];
  const size_t frontSize = static_cast<size_t>(payload11FrontSize(payloadLength));
  if (!patch.seek(payloadBegin, Origin::kStart) || patch.read(front, frontSize) != frontSize ||
      !readPayload11Layout(front, frontSize, payloadLength, layout_)) {
    return Outcome::kPatchDamaged;
  }

  piece_.reset(new (std::nothrow) uint8_t[kHashPiece]);
  auto vouched = std::unique_ptr<VouchedPayload>(new (std::nothrow) VouchedPayload);
  if (!piece_ || !vouched || !vouched->prepare(payloadBegin, layout_.digestOffset))
    return Outcome::kOutOfMemory;
  Digest128Hash hash;
  if (!patch.seek(payloadBegin, Origin::kStart)) return Outcome::kPatchDamaged;
  for (uint64_t remaining = layout_.digestOffset; remaining > 0;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kHashPiece));
    if (patch.read(piece_.get(), want) != want) return Outcome::kPatchDamaged;
    hash.update(piece_.get(), want);
    vouched->hashed(piece_.get(), want);
    remaining -= want;
  }
  Digest128 stored;
  if (patch.read(stored.data(), stored.size()) != stored.size() || hash.finish() != stored)
    return Outcome::kPatchDamaged;
  payloadDigest_ = stored;
  // From here on the streams read only what the digest vouched for.
  vouched_ = vouched.get();
  if (!patch.interpose([&vouched](std::unique_ptr<platform::FileIo> file) {
        vouched->attach(std::move(file));
        return std::unique_ptr<platform::FileIo>(std::move(vouched));
      })) {
    return Outcome::kPatchDamaged;
  }

  return codec::openPayloadSources(layout_, patch, payloadBegin, sources_);
}

bool Format11Run::hashTargetFile(uint64_t limit, uint64_t& size, Digest128& digest) {
  platform::FileStream& target = *files_.target;
  Digest128Hash hash;
  size = 0;
  while (size <= limit) {
    int64_t got = target.readFromFile(static_cast<int64_t>(size), piece_.get(), kHashPiece);
    if (got < 0) return false;
    if (got == 0) break;
    hash.update(piece_.get(), static_cast<size_t>(got));
    size += static_cast<uint64_t>(got);
  }
  digest = hash.finish();
  return true;
}

Outcome Format11Run::checkTarget() {
  // A target of neither size is neither file: no need to read it.
  uint64_t size = static_cast<uint64_t>(files_.target->size());
  if (size != layout_.oldSize && size != layout_.newSize) return Outcome::kNotTheFile;
  Digest128 digest;
  if (!hashTargetFile(size, size, digest)) return Outcome::kTargetIo;
  if (size == layout_.newSize && digest == layout_.newDigest) return Outcome::kAlreadyPatched;
  if (size == layout_.oldSize && digest == layout_.oldDigest) return Outcome::kDone;
  return Outcome::kNotTheFile;
}

Outcome Format11Run::runCommands(TargetExecutor& executor, Notices* notices) {
  // The commands start with the target's position at its first byte.
  if (!files_.target->seek(0, Origin::kStart)) return Outcome::kTargetIo;

  CommandDecoder decoder(*sources_.commands, layout_.commands.decodedLength, *sources_.data, layout_.compact,
                         layout_.dataInline, sources_.adds.get());
  Command11 c;
  // Progress goes out in steps of at least 1/256 of the command stream, and
  // reaches its total only once the result is confirmed.
  const uint64_t total = layout_.commands.decodedLength;
  uint64_t reported = 0;
  if (notices) notices->progress(0, total);
  for (;;) {
    if (Outcome decoded = decoder.next(c); !decoded.ok()) {
      if (decoded.code() == Outcome::kPatchDamaged) {
        // Bytes that no longer read as the digest vouched: the file changed
        // under the run (or failed to read), which a later run may not meet.
        if (vouched_->changed()) return Outcome::kPatchChanged;
        failedForGood_ = !vouched_->readFailed();
      } else if (decoded.code() == Outcome::kUnknownCommand) {
        failedForGood_ = true;
      }
      return decoded;
    }
    Outcome done;
    switch (c.kind) {
      case Command11::Kind::kMove:
        done = executor.move(static_cast<int64_t>(c.source), static_cast<int64_t>(c.destination),
                             static_cast<int64_t>(c.length));
        break;
      case Command11::Kind::kFill:
        done = executor.fill(static_cast<int64_t>(c.offset), static_cast<int64_t>(c.count), c.value);
        break;
      case Command11::Kind::kResize:
        done = executor.resize(static_cast<int64_t>(c.size));
        break;
      case Command11::Kind::kWrite:
        done = executor.write(c.absolute(), static_cast<int64_t>(c.offset), static_cast<uint32_t>(c.count),
                              c.data);
        break;
      case Command11::Kind::kAdd:
        done = executor.add(c.absolute(), static_cast<int64_t>(c.offset), static_cast<uint32_t>(c.count),
                            c.data, nullptr);
        break;
      case Command11::Kind::kCodeAdd:
        done = executor.add(c.absolute(), static_cast<int64_t>(c.offset), static_cast<uint32_t>(c.count),
                            c.data, &c.prediction);
        break;
      case Command11::Kind::kShiftMap:  // kept by the decoder for the code adds after it
      case Command11::Kind::kEnd:
        break;
    }
    if (!done.ok()) return done;
    if (c.kind == Command11::Kind::kEnd) break;
    if (uint64_t at = decoder.commandOffset(); notices && at < total && at - reported >= total / 256) {
      notices->progress(at, total);
      reported = at;
    }
  }
  // The result as the file holds it, read back and hashed. Where the file
  // can go to stable storage in the background (a sync started ahead, or a
  // journaled run's write-back once its executor has written out what it
  // held back), that starts first and the bytes are read back meanwhile;
  // they count once the executor has finished (its sync) without changing
  // the file again. Else, and should it change the file, they are read back
  // after the sync.
  uint64_t size = 0;
  Digest128 digest;
  platform::FileStream& target = *files_.target;
  bool early = readBackWhileSyncing_ && layout_.newSize >= kReadBackWhileSyncingFrom && target.startSync();
  if (!early && readBackWhileWritingBack_) {
    if (Outcome written = executor.writeOut(); !written.ok()) return written;
    if (!target.startWriteBack()) return Outcome::kTargetIo;
    early = true;
  }
  const uint64_t changes = target.fileChanges();
  if (early && !hashTargetFile(layout_.newSize, size, digest)) return Outcome::kTargetIo;
  if (Outcome finished = executor.finish(); !finished.ok()) return finished;
  if ((!early || target.fileChanges() != changes) && !hashTargetFile(layout_.newSize, size, digest))
    return Outcome::kTargetIo;
  if (size != layout_.newSize || digest != layout_.newDigest) {
    failedForGood_ = true;
    return Outcome::kNotPatchedCorrectly;
  }
  Outcome closed = files_.closeAfterSuccess();
  if (closed.ok() && notices) notices->progress(total, total);
  return closed;
}

}  // namespace selfpatch::run
