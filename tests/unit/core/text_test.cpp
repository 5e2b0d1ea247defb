#include "core/text.hpp"

#include <gtest/gtest.h>

namespace kv::text {
namespace {

TEST(Text, WidthsCountUnicodeCharacters) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("版本1.0"), 5u);
  EXPECT_EQ(char_count("😀"), 1u);
  EXPECT_EQ(char_count("\xff\xfe"), 2u);  // each ill-formed byte is one character
  EXPECT_EQ(char_count("\xe4\xb8"
                       "a"),
            2u);  // a cut sequence counts once

  EXPECT_EQ(pad_left("进度", 12), std::string(10, ' ') + "进度");
  EXPECT_EQ(pad_right("状态", 5), "状态   ");
  EXPECT_EQ(pad_right("ID", 4), "ID  ");
  EXPECT_EQ(pad_left("42", 4), "  42");
  EXPECT_EQ(pad_right("abcdef", 3), "abcdef");  // never cut
  EXPECT_EQ(pad_left("abcdef", 3), "abcdef");
  EXPECT_EQ(pad_left("", 0), "");
}

TEST(Text, LossyConversionReplacesMaximalSubparts) {
  EXPECT_EQ(utf8_lossy("a版b"), "a版b");
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\uFFFDb");
  EXPECT_EQ(utf8_lossy("\xe4\xb8"), "\uFFFD");                            // one cut sequence
  EXPECT_EQ(utf8_lossy("\xf0\x80\x80"), "\uFFFD\uFFFD\uFFFD");            // overlong lead: nothing joins
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");            // a surrogate is not a scalar
  EXPECT_EQ(utf8_lossy("\xf4\x90\x80\x80"), "\uFFFD\uFFFD\uFFFD\uFFFD");  // above U+10FFFF
  for (const char* ok : {"", "a版b", "\xf4\x8f\xbf\xbf"}) EXPECT_TRUE(kv::text::is_utf8(ok)) << ok;
  for (const char* bad : {"a\xff", "\xe4\xb8", "\xed\xa0\x80", "\xc0\x80"})
    EXPECT_FALSE(kv::text::is_utf8(bad));
}

TEST(Text, TwoDecimalsRoundToNearestWithTiesToEven) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1572864.0 / 1048576.0, "1.50"},
      {131072.0 / 1048576.0, "0.12"},  // 0.125 exactly: the even digit
      {0.375, "0.38"},                 // exact tie, 8 is even
      {0.625, "0.62"},
      {2.675, "2.67"},  // the binary value lies below the tie
      {0.005, "0.01"},  // and this one above it
      {0.0, "0.00"},
      {17592186044415.99, "17592186044415.99"},  // 2^64 - 1 bytes in MiB, nearly
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_fixed2(value), expected) << value;
}

}  // namespace
}  // namespace kv::text
