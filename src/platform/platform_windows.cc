// Windows implementation of the platform services.
//
// The command line is the process's own wide command line split by the
// shell's rules; text in a code page is converted by the system; console text
// goes through the C runtime in the encoding of the locale chosen at start-up
// (on a Simplified Chinese system that is code page 936). Standard output
// stays in the runtime's text mode, as for any console program: a newline
// reaches it as CR LF.
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace selfpatch::platform {

void setDefaultLocale() { std::setlocale(LC_ALL, ""); }

void ignoreFileSizeLimitSignal() {}  // no such signal: the write fails

wchar_t** splitCommandLine(int /*argc*/, char** /*argv*/, int* count) {
  int n = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &n);
  if (args == nullptr) return nullptr;
  *count = n;
  return args;
}

void releaseCommandLine(wchar_t** args) {
  if (args != nullptr) LocalFree(args);
}

uint32_t executablePath(wchar_t* buffer, uint32_t capacity) {
  if (capacity == 0) return 0;
  // The system reports a path that did not fit by returning capacity.
  return GetModuleFileNameW(nullptr, buffer, capacity);
}

std::wstring executableFile() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) return path.substr(0, n);
    path.resize(path.size() * 2);
  }
}

std::wstring decodeCodePage(unsigned codePage, const std::string& text) {
  // First the size, terminator included, then the conversion itself.
  int needed = MultiByteToWideChar(codePage, 0, text.c_str(), -1, nullptr, 0);
  if (needed <= 0) return std::wstring();
  auto buffer = std::make_unique<wchar_t[]>(static_cast<size_t>(needed));
  int written = MultiByteToWideChar(codePage, 0, text.c_str(), -1, buffer.get(), needed);
  if (written <= 0) return std::wstring();
  return std::wstring(buffer.get());
}

int writeConsole(const std::wstring& text) {
  // Each character in the locale's multibyte encoding; one that the encoding
  // lacks becomes '?', so the rest of the message still gets through.
  std::string bytes;
  bytes.reserve(text.size());
  char encoded[MB_LEN_MAX];
  std::mbstate_t state{};
  for (wchar_t c : text) {
    size_t n = std::wcrtomb(encoded, c, &state);
    if (n == static_cast<size_t>(-1)) {
      bytes.push_back('?');
      state = std::mbstate_t{};
      continue;
    }
    bytes.append(encoded, n);
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) return -1;
  return static_cast<int>(text.size());
}

void showOutcome(const std::wstring& text) {
  std::fflush(stdout);  // the console messages come first
  MessageBoxW(nullptr, text.c_str(), L"", MB_OK);
}

void* allocateLarge(size_t size) {
  // Large pages need a privilege that users don't have: committed memory.
  return size == 0 ? nullptr : VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void releaseLarge(void* area, size_t) {
  if (area) VirtualFree(area, 0, MEM_RELEASE);
}

void prefault(void*, size_t) {}

}  // namespace selfpatch::platform
