/*
 * Turns raw bytes into a JSON string literal in one pass. Bytes below 0x80 are copied or escaped
 * one at a time; from 0x80 up the UTF-8 check measures the sequence, and its answer decides
 * between copying the sequence whole and putting in one replacement character.
 */
#include "inspect/json_text.h"

#include <cstdint>
#include <cstdio>

namespace selfpatch::inspect {

namespace {

// The length of the valid UTF-8 sequence at text[at] (2 to 4 bytes, no
// overlong forms, surrogates or code points past U+10FFFF), or 0.
size_t utf8Length(const std::string& text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(at);
  // C0 and C1 could only start overlong forms, and F5 and above never occur in valid UTF-8, so
  // they get 0, as a stray continuation byte does.
  size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                              : 0;
  // Must come before the later bytes are read: a sequence cut off by the end of the text gives 0.
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  uint8_t second = byte(at + 1);
  if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
  if (lead == 0xED && second > 0x9F) return 0;  // surrogates
  if (lead == 0xF0 && second < 0x90) return 0;  // overlong
  if (lead == 0xF4 && second > 0x8F) return 0;  // past U+10FFFF
  return length;
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      size_t length = utf8Length(text, at);
      out += length ? text.substr(at, length) : "\xEF\xBF\xBD";
      // A bad byte is skipped alone: E2 82 41 becomes two replacement characters, then A.
      at += length ? length : 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++at;
  }
  return out + "\"";
}

}  // namespace selfpatch::inspect
