// Every console message of the applier. Each is a wide format whose
// arguments are wide strings (%ls); each begins "ERROR: " and ends in two
// newlines.
#pragma once

namespace selfpatch::messages {

inline constexpr const wchar_t* kOpenFailed = L"ERROR: open file %ls failed\n\n";
inline constexpr const wchar_t* kNotSupported = L"ERROR: not support patch file %ls\n\n";
inline constexpr const wchar_t* kVersionNotSupported =
    L"ERROR: not support patch file version %ls.%ls.%ls\n\n";
inline constexpr const wchar_t* kAlreadyPatched = L"ERROR: %ls was already patched\n\n";
inline constexpr const wchar_t* kUnknownCommand = L"ERROR: unknown patch command %ls\n\n";
inline constexpr const wchar_t* kTruncated = L"ERROR: patch file %ls is truncated\n\n";
inline constexpr const wchar_t* kWriteFailed = L"ERROR: write file %ls failed\n\n";
inline constexpr const wchar_t* kOutOfMemory = L"ERROR: out of memory\n\n";
inline constexpr const wchar_t* kNotRegularFile = L"ERROR: %ls is not a regular file\n\n";
inline constexpr const wchar_t* kBeingPatched = L"ERROR: %ls is being patched by another process\n\n";

// The outcome texts, as code page 936 bytes.
inline constexpr const char* kOutcomeDone = "\xCD\xEA\xB3\xC9";    // 完成
inline constexpr const char* kOutcomeFailed = "\xCA\xA7\xB0\xDC";  // 失败

}  // namespace selfpatch::messages
