// Makes a format 1.1 payload: header, identity (OLD's and NEW's sizes and
// digests, the two stream descriptors), the command stream, the data stream
// of literal bytes, the payload digest and the trailer. Both streams are
// stored as they are.
#pragma once

#include <cstdint>
#include <span>

#include "creator/byte_sink.h"
#include "creator/payload_creator.h"
#include "creator/progress.h"

namespace selfpatch::creator {

// Writes the whole payload to sink. oldData and newData must stay readable
// until it returns (the data stream is copied from newData at the end).
PayloadSummary writePayload11(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
                              ByteSink& sink, const Progress& progress = {});

}  // namespace selfpatch::creator
