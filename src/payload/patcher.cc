#include "payload/patcher.h"

#include "app/messages.h"
#include "app/runner.h"
#include "payload/byte_order.h"

namespace selfpatch {

namespace {
using Origin = FileStream::Origin;
}

void Patcher::computeVersion() { version = packVersion(header[4], header[5], header[6]); }

void Patcher::closeStreams() {
  if (payloadStream) payloadStream->close();
  payloadStream.reset();
  if (targetStream) targetStream->close();
  targetStream.reset();
}

bool Patcher::closeAfterSuccess() {
  payloadStream->close();
  payloadStream.reset();
  bool ok = targetStream->close();
  targetStream.reset();
  if (!ok) reportError(messages::kWriteFailed, targetPath.c_str());
  return ok;
}

void Patcher::reportFailure(Failure failure) {
  switch (failure) {
    case Failure::kTruncated:
      reportError(messages::kTruncated, payloadPath.c_str());
      break;
    case Failure::kOutOfMemory:
      reportError(messages::kOutOfMemory);
      break;
    case Failure::kInterrupted:
      reportError(messages::kInterrupted, targetPath.c_str());
      break;
    case Failure::kJournalIo:
      reportError(messages::kWriteFailed, journalPath.c_str());
      break;
    case Failure::kTargetIo:
    case Failure::kNone:
      reportError(messages::kWriteFailed, targetPath.c_str());
      break;
  }
}

bool Patcher::apply() {
  targetStream = openStream(targetPath, L"rb+", true);
  if (!targetStream) return false;
  payloadStream = openStream(payloadPath, L"rb", true);
  if (!payloadStream) {
    closeStreams();
    return false;
  }

  // The trailer's payloadLength leads back to the payload's first byte. A
  // length of 0 or beyond the file leaves the position at the end, where the
  // header read then finds nothing.
  uint8_t trailer[kTrailerSize] = {};
  payloadStream->seek(-static_cast<int64_t>(kTrailerSize), Origin::kEnd);
  payloadStream->read(trailer, sizeof trailer);
  uint64_t payloadLength = loadU64(trailer);
  payloadStream->seek(static_cast<int64_t>(0 - payloadLength), Origin::kEnd);
  int64_t payloadBegin = payloadStream->tell();
  bool complete = payloadStream->read(header, kHeaderSize) == kHeaderSize;

  if (!complete || loadU32(header) != kPayloadMagic) {
    closeStreams();
    reportError(messages::kNotSupported, payloadPath.c_str());
    return false;
  }
  computeVersion();
  if (version == kVersion11) return runFormat11(payloadBegin, payloadLength);
  if (version > kMaxSupportedVersion) {
    closeStreams();
    std::wstring major = narrowToWide(formatNarrow("%hhu", header[4]));
    std::wstring minor = narrowToWide(formatNarrow("%hhu", header[5]));
    std::wstring patch = narrowToWide(formatNarrow("%hhu", header[6]));
    reportError(messages::kVersionNotSupported, major.c_str(), minor.c_str(), patch.c_str());
    return false;
  }

  // The command stream ends where the trailer begins.
  int64_t streamEnd = payloadStream->size() - static_cast<int64_t>(kTrailerSize);
  if (!payload.attach(payloadStream.get(), payloadBegin, streamEnd)) {
    reportFailure(Failure::kOutOfMemory);
    closeStreams();
    return false;
  }
  if (!payload.seek(kHeaderSize)) {  // header and trailer overlap
    reportFailure(Failure::kTruncated);
    closeStreams();
    return false;
  }

  switch (checkAlreadyPatched()) {
    case CheckResult::kPatched:
      closeStreams();
      reportError(messages::kAlreadyPatched, targetPath.c_str());
      return true;
    case CheckResult::kFailed:
      reportFailure(failure_);
      closeStreams();
      return false;
    case CheckResult::kNotPatched:
      break;
  }
  return runCommands(payloadLength);
}

}  // namespace selfpatch
