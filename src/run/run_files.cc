#include "run/run_files.h"

#include "payload/byte_order.h"
#include "payload/payload_end.h"
#include "platform/raw_file.h"

namespace selfpatch::run {

void RunFiles::close() {
  if (patch) patch->close();
  patch.reset();
  if (target) target->close();
  target.reset();
}

Outcome RunFiles::closeAfterSuccess() {
  patch->close();
  patch.reset();
  // The update is on stable storage before the run reports it done.
  bool ok = syncTarget ? target->sync() : target->flush();
  ok = target->close() && ok;
  target.reset();
  return ok ? Outcome::kDone : Outcome::kTargetIo;
}

Outcome openTarget(const std::wstring& path, bool writable, std::unique_ptr<platform::FileStream>& target) {
  using platform::RawFile;
  RawFile::OpenError error = RawFile::OpenError::kCannotOpen;
  target = platform::FileStream::over(
      RawFile::openTarget(path, error, writable ? RawFile::Access::kReadWrite : RawFile::Access::kRead), writable);
  if (target) return Outcome::kDone;
  return error == RawFile::OpenError::kNotRegular ? Outcome::kTargetNotRegular
         : error == RawFile::OpenError::kBusy     ? Outcome::kTargetBusy
                                                  : Outcome::kTargetOpenFailed;
}

bool findPayload(platform::FileStream& patch, PayloadPlace& payload) {
  using Origin = platform::FileStream::Origin;
  // The trailer's payloadLength leads back to the payload's first byte. A
  // length of 0 or beyond the payload's end leaves the position at the end of
  // the file, where the header read then finds nothing. The payload ends at
  // the end of the file, or where a signed Windows patch's certificate table
  // begins.
  payload.end = findPayloadEnd(patch);
  uint8_t trailer[kTrailerSize] = {};
  if (patch.seek(payload.end - static_cast<int64_t>(kTrailerSize), Origin::kStart)) {
    patch.read(trailer, sizeof trailer);
  }
  payload.length = loadU64(trailer);
  bool within = payload.length != 0 && payload.length <= static_cast<uint64_t>(payload.end);
  patch.seek(within ? payload.end - static_cast<int64_t>(payload.length) : 0,
             within ? Origin::kStart : Origin::kEnd);
  payload.begin = patch.tell();
  bool complete = patch.read(payload.header, kHeaderSize) == kHeaderSize;
  return complete && loadU32(payload.header) == kPayloadMagic;
}

}  // namespace selfpatch::run
