#include <gtest/gtest.h>

#include "app/runner.h"

namespace selfpatch {
namespace {

TEST(FormatNarrow, FormatsVersionBytesAndCommandCodes) {
  EXPECT_EQ(formatNarrow("%hhu", static_cast<unsigned char>(255)), "255");
  EXPECT_EQ(formatNarrow("%hhu", static_cast<unsigned char>(0)), "0");
  EXPECT_EQ(formatNarrow("%02hhX", static_cast<unsigned char>(10)), "0A");
  EXPECT_EQ(formatNarrow("%02hhX", static_cast<unsigned char>(0xFF)), "FF");
}

TEST(FormatNarrow, CutsOutputThatDoesNotFitTheBuffer) {
  std::string big(2 << 20, 'x');
  std::string result = formatNarrow("%s", big.c_str());
  EXPECT_EQ(result.size(), 1048575u);
  // The buffer is reused: a short result after a long one is whole.
  EXPECT_EQ(formatNarrow("%d", 42), "42");
}

}  // namespace
}  // namespace selfpatch
