// Where a patch's payload ends in the patch file.
#pragma once

#include <cstdint>

#include "platform/file_stream.h"

namespace selfpatch {

// The offset just past the payload's trailer: the file's size, or, in a
// signed Windows patch, the offset of the PE certificate table that the
// signing tool appended (the security directory of the optional header gives
// its offset and size, and the table must end where the file ends). The
// creator makes a Windows patch's size a multiple of 8, so the signing tool
// puts no padding between the trailer and the table. Leaves the stream's
// position anywhere.
int64_t findPayloadEnd(platform::FileStream& file);

}  // namespace selfpatch
