// The console channel and narrow formatting.
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

#include "app/runner.h"
#include "platform/platform.h"

namespace selfpatch {

namespace {
// The output area of every formatNarrow call.
char formatBuffer[1 << 20];
}  // namespace

std::wstring formatWide(const wchar_t* format, ...) {
  std::wstring text(256, L'\0');
  for (;;) {
    va_list args;
    va_start(args, format);
    int n = std::vswprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (n >= 0) {
      text.resize(static_cast<size_t>(n));
      break;
    }
    if (text.size() >= (size_t{1} << 26)) return std::wstring();  // not a length problem
    text.resize(text.size() * 2);
  }
  return text;
}

std::string formatNarrow(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(formatBuffer, sizeof formatBuffer, format, args);
  va_end(args);
  return std::string(formatBuffer);
}

}  // namespace selfpatch
