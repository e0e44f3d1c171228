// Text as a JSON string literal, for the tool's --json output.
#pragma once

#include <string>

namespace selfpatch::inspect {

// text in double quotes: '"', '\' and control characters escaped (\n, \t,
// ..., else \u00XX), valid UTF-8 kept as it is, and each byte that is not
// part of valid UTF-8 (a file name in another encoding) replaced by U+FFFD,
// so that the result is valid JSON in UTF-8 whatever the bytes.
std::string jsonString(const std::string& text);

}  // namespace selfpatch::inspect
