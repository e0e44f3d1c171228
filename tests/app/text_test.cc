#include <gtest/gtest.h>

#include <clocale>

#include "app/runner.h"
#include "platform/posix_text.h"

namespace selfpatch {
namespace {

class LocaleScope {
 public:
  explicit LocaleScope(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
    std::setlocale(LC_ALL, name);
  }
  ~LocaleScope() { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST(CodePageToWide, DecodesTheOutcomeTexts) {
  EXPECT_EQ(codePageToWide("\xCD\xEA\xB3\xC9", 936), std::wstring(L"\u5B8C\u6210"));
  EXPECT_EQ(codePageToWide("\xCA\xA7\xB0\xDC", 936), std::wstring(L"\u5931\u8D25"));
  EXPECT_EQ(codePageToWide("", 936), L"");
  // Other characters of the code page, alone, among the outcome texts' and
  // after ASCII; a lead byte with no trail byte.
  EXPECT_EQ(codePageToWide("\xD6\xD0", 936), std::wstring(L"\u4E2D"));
  EXPECT_EQ(codePageToWide("\xCD\xEA\xD6\xD0\xB3\xC9", 936), std::wstring(L"\u5B8C\u4E2D\u6210"));
  EXPECT_EQ(codePageToWide("ok \xCA\xA7\xB0\xDC!", 936), std::wstring(L"ok \u5931\u8D25!"));
  EXPECT_EQ(codePageToWide("\xCD", 936), std::wstring(1, static_cast<wchar_t>(0xDC00 + 0xCD)));
}

TEST(NarrowToWide, WidensDigits) { EXPECT_EQ(narrowToWide("1.0.1"), L"1.0.1"); }

// File names come in as bytes; whatever they hold must come back unchanged,
// valid in the locale's encoding or not.
TEST(PathText, AnyByteStringRoundTrips) {
  const std::string names[] = {
      "plain.bin",
      "\xE6\x96\x87\xE4\xBB\xB6.bin",  // valid UTF-8
      "bad\xFF\xFE.bin",               // not UTF-8
      "\xE6\x96",                      // cut sequence
      "\xED\xB2\x80",                  // an encoded surrogate
      "back\\slash",
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    LocaleScope scope(locale);
    for (const auto& name : names) {
      SCOPED_TRACE(std::string(locale) + " " + name);
      std::wstring wide = platform::decodeLocale(name);
      std::string back;
      EXPECT_TRUE(platform::encodeLocale(wide, back));
      EXPECT_EQ(back, name);
    }
  }
}

TEST(PathText, ValidUtf8DecodesToItsCharacters) {
  LocaleScope scope("C.UTF-8");
  EXPECT_EQ(platform::decodeLocale("\xE6\x96\x87"), std::wstring(L"\u6587"));
}

}  // namespace
}  // namespace selfpatch
