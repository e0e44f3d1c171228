// The two files of a run while it runs, and where the payload lies in the
// patch's own file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "payload/format.h"
#include "payload/outcome.h"
#include "platform/file_stream.h"

namespace selfpatch::run {

struct RunFiles {
  std::unique_ptr<platform::FileStream> target;  // open for update
  std::unique_ptr<platform::FileStream> patch;   // the patch's own file, open for reading
  // False for a scratch copy that is thrown away after the run: its bytes
  // count, not whether they would survive a power loss.
  bool syncTarget = true;

  // Closes what is open, the patch first; results ignored (a run that failed
  // or changed nothing).
  void close();
  // The end of a run that changed the target: closes the patch, then puts
  // the target on stable storage (where syncTarget) and closes it.
  // kTargetIo when its sync or close fails.
  Outcome closeAfterSuccess();
};

// The payload inside the patch's own file.
struct PayloadPlace {
  int64_t begin = 0;    // file offset of its first byte
  int64_t end = 0;      // file offset just past its trailer (payload_end.h)
  uint64_t length = 0;  // as its trailer gives it
  uint8_t header[kHeaderSize] = {};
};

// Opens the target of a run (platform::RawFile::openTarget): for update and
// locked against every other run when writable; else for reading, refused
// while a run holds it. kTargetOpenFailed, kTargetNotRegular or kTargetBusy
// when it can't be opened.
Outcome openTarget(const std::wstring& path, bool writable, std::unique_ptr<platform::FileStream>& target);

// Finds the payload in the patch's own file: its end (payload_end.h), its
// length from the trailer, its first byte and header. False when the file
// holds no payload of ours (no room for one, or not its magic).
bool findPayload(platform::FileStream& patch, PayloadPlace& payload);

}  // namespace selfpatch::run
