// The platform layer: the few operating-system services the applier needs.
// Everything above src/platform/ talks to the system only through this header,
// file_stream.h and sha256.h. One implementation per system lives beside it
// (platform_posix.cc, platform_windows.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace selfpatch::platform {

// Code page numbers understood by decodeCodePage.
inline constexpr unsigned kAnsiCodePage = 0;   // the system's narrow encoding
inline constexpr unsigned kCodePage936 = 936;  // Simplified Chinese (GBK)

// Sets the C runtime's locale to the user's default where text is concerned:
// on POSIX the character encoding only (LC_CTYPE; numbers, messages and the
// rest stay "C", and the other categories' files are not loaded at start-up),
// on Windows all categories (the ANSI code page).
void setDefaultLocale();

// Makes a write past the process's file-size limit fail (EFBIG) instead of
// ending the process by a signal (SIGXFSZ on POSIX; nothing to do on Windows),
// so that the failure is reported like any other write error.
void ignoreFileSizeLimitSignal();

// The command line as wide strings, element 0 being the program. On Windows
// argc/argv are ignored and the process's own wide command line is split; on
// POSIX the arguments are decoded from the locale's encoding so that any byte
// string survives the round trip back to a file name. Returns null (and
// leaves *count alone) when the command line can't be split. The array is
// released with releaseCommandLine.
wchar_t** splitCommandLine(int argc, char** argv, int* count);
void releaseCommandLine(wchar_t** args);

// Writes the full path of the running executable into buffer (capacity
// characters, terminator included when it fits) and returns the number of
// characters written without the terminator: capacity when the path did not
// fit (the path is then cut), 0 when the path can't be had.
uint32_t executablePath(wchar_t* buffer, uint32_t capacity);

// A name by which the running executable's own file opens for reading,
// whatever the length of its full path: /proc/self/exe on Linux (where a
// path longer than a page can't be had from the kernel), the full path on
// Windows.
std::wstring executableFile();

// Narrow text in the given code page to wide text. Text that can't be
// converted yields what the platform's converter makes of it (possibly empty).
std::wstring decodeCodePage(unsigned codePage, const std::string& text);

// Writes wide text to standard output in the console's encoding, buffered;
// the text reaches the console at the latest when the program exits.
// Returns the number of characters written or a negative value on error.
int writeConsole(const std::wstring& text);

// A work area of size bytes that lives as long as the run (the journal's
// stash), or null when memory runs out; released with releaseLarge. Where
// the system offers large pages (Linux's transparent huge pages) the area
// asks for them: its first use then costs a few page faults, not one per
// 4 KiB page. Its bytes are unspecified until written.
void* allocateLarge(size_t size);
void releaseLarge(void* area, size_t size);

// Asks the system to give the whole pages of [area, area + size) their
// memory now, in one call, instead of a page fault at the first touch of
// each (a fault costs about 10 microseconds in some virtual machines; one
// call, less than one per page). For buffers that a run will mostly fill:
// their bytes are unchanged. A request: where the system has no such call
// (Windows, Linux before 5.14), the pages come as they are touched.
void prefault(void* area, size_t size);

// Shows the outcome of a run to the user (a message box with an empty
// caption and one OK button on Windows; a line on standard error on POSIX)
// after everything written with writeConsole.
void showOutcome(const std::wstring& text);

}  // namespace selfpatch::platform
