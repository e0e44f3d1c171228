// A 1.1 payload made of a pair in this process and applied to a copy of OLD:
// the copy must become NEW, and a second run must find it already patched.
#pragma once

#include "creator/payload11_creator.h"
#include "pair_generator.h"

namespace selfpatch::creator::testing {

PayloadSummary makeAndApply(const FilePair& pair, Alignment alignment = Alignment::kFine,
                            StreamCoding coding = StreamCoding::kStored);

}  // namespace selfpatch::creator::testing
