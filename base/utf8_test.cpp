#include <gtest/gtest.h>

#include "base/utf8.h"

namespace base::utf8 {
namespace {

TEST(Utf8, InvalidByteCountsAsOne) {
  std::string s = "a\xff\xe4\xbd\xa0\xe4\xbd";  // a, bad byte, 你, truncated 你
  EXPECT_EQ(count(s), 5u);
  EXPECT_FALSE(valid(s));
  EXPECT_EQ(toValid(s), "a\xEF\xBF\xBD你\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(runes("é你😀").size(), 3u);
  EXPECT_EQ(count("\xed\xa0\x80"), 3u);  // an encoded surrogate is three bad bytes
  EXPECT_EQ(count("\xc0\x80"), 2u);      // overlong
}

TEST(Utf8, CutAndTruncate) {
  EXPECT_EQ(cut("你好世界", 2), "你好");
  EXPECT_EQ(cut("ab", 5), "ab");
  EXPECT_EQ(truncate("你好世界", 3), "你好世…");
  EXPECT_EQ(truncate("你好世", 3), "你好世");
  EXPECT_EQ(offsetOf("a你b", 2), 4u);
  EXPECT_EQ(fromRunes(runes("x😀y")), "x😀y");
}

TEST(Utf8, Classes) {
  EXPECT_TRUE(isLetter(U'é'));
  EXPECT_TRUE(isLetter(U'你'));
  EXPECT_FALSE(isLetter(U'1'));
  EXPECT_TRUE(isDigit(U'٣'));  // Arabic-Indic three
  EXPECT_FALSE(isDigit(U'½'));
  EXPECT_TRUE(isNumber(U'½'));
  EXPECT_TRUE(isSpace(0x3000));
  EXPECT_TRUE(isSpace(0xA0));
  EXPECT_FALSE(isSpace(0x200B));  // zero-width space is not white space
  EXPECT_TRUE(isPunct(U'，'));
  EXPECT_TRUE(isHan(U'你'));
  EXPECT_FALSE(isPrint(0x200B));
}

TEST(Utf8, CaseAndFolding) {
  EXPECT_EQ(lower("ÀBC你"), "àbc你");
  EXPECT_EQ(upper("straße"), "STRAßE");
  EXPECT_EQ(fold("Straße"), "strasse");
  EXPECT_TRUE(equalFold("Token", "tOKEN"));
  EXPECT_TRUE(equalFold("ſ", "S"));
  EXPECT_FALSE(equalFold("token", "tokens"));
  EXPECT_EQ(lower("A\xff"), "a\xff");
}

TEST(Utf8, TrimAndFields) {
  EXPECT_EQ(trimSpace("\u3000 你好 \n"), "你好");
  EXPECT_EQ(trimSpace("   "), "");
  auto f = fields(" a  b\u3000c ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2], "c");
}

}  // namespace
}  // namespace base::utf8
