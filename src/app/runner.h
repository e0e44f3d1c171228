// The run from the command line to the outcome, and the small shared
// operations through which the applier talks to the user.
#pragma once

#include <string>

namespace selfpatch {

// Runs one patch with the split command line; returns the exit status.
int runPatch(int argc, wchar_t** argv);

// The running executable's own path (whole, whatever its length), '/' as
// separator; cached after the first successful call.
const std::wstring& selfPath();

// Formats like wprintf (arguments are wide strings for %ls); empty when the
// text can't be formatted.
std::wstring formatWide(const wchar_t* format, ...);

// Formats into the static 1 MiB formatBuffer (cut to 1,048,575 bytes) and
// returns a copy. (MinGW's C++ runtime formats the C99 way, as gnu_printf.)
#if defined(__MINGW32__)
std::string formatNarrow(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string formatNarrow(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif

// Narrow text in the system's ANSI code page, or in the given one, to wide.
std::wstring narrowToWide(const std::string& text);
std::wstring codePageToWide(const std::string& text, unsigned codePage);

}  // namespace selfpatch
