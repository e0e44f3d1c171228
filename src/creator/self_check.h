// The creator's last word on a payload: apply it with the applier's own
// engine to a copy of OLD and compare the result with NEW.
#pragma once

#include <string>

namespace selfpatch::creator {

// Copies the file at oldPath to copyPath (created, then removed again),
// applies the payload that ends the file at payloadPath to the copy and
// compares the result with the file at newPath. False, with the reason in
// error, when they differ or the run fails; the applier's own messages, if
// any, go to standard output. Files are read in chunks, so that memory stays
// small whatever their size.
bool selfCheck(const std::string& oldPath, const std::string& newPath, const std::string& payloadPath,
               const std::string& copyPath, std::string& error);

}  // namespace selfpatch::creator
