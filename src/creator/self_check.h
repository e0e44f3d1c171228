// The creator's last word on a payload: apply it with the applier's own
// engine to a copy of OLD and compare the result with NEW.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace selfpatch::creator {

// Copies oldData to copyPath (created, then removed again), applies the
// payload that ends the file at payloadPath to it and compares the result
// with newData. False, with the reason in error, when they differ or the run
// fails; the applier's own messages, if any, go to standard output.
bool selfCheck(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
               const std::string& payloadPath, const std::string& copyPath, std::string& error);

}  // namespace selfpatch::creator
