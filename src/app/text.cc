// Narrow to wide text conversion.
#include "app/runner.h"
#include "platform/platform.h"

namespace selfpatch {

std::wstring narrowToWide(const std::string& text) {
  return platform::decodeCodePage(platform::kAnsiCodePage, text);
}

std::wstring codePageToWide(const std::string& text, unsigned codePage) {
  return platform::decodeCodePage(codePage, text);
}

}  // namespace selfpatch
