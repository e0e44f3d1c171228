// Wide text and the locale's multibyte encoding on POSIX, byte-preserving:
// bytes that don't decode travel as U+DC80..U+DCFF and are encoded back to
// themselves. Shared by the platform services and the file opening.
#pragma once

#include <string>

namespace selfpatch::platform {

std::wstring decodeLocale(const std::string& text);
// Appends the encoding of text to out. Characters the locale can't encode
// become '?'; returns false when that happened.
bool encodeLocale(const std::wstring& text, std::string& out);
// UTF-8, whatever the locale; escaped bytes become themselves again.
std::string encodeUtf8(const std::wstring& text);

}  // namespace selfpatch::platform
