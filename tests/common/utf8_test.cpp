#include "common/utf8.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace mavol::utf8 {
namespace {

const std::string kRepl = "\xef\xbf\xbd";

TEST(Utf8, SanitizeReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"héllo €", "héllo €"},
      {"a\xff" "b", "a" + kRepl + "b"},
      {"\xe2\x82", kRepl},                     // truncated 3-byte sequence: one replacement
      {"\xe2\x82" "a", kRepl + "a"},
      {"\xf0\x9f\x98", kRepl},                 // truncated 4-byte sequence
      {"\xed\xa0\x80", kRepl + kRepl + kRepl}, // surrogate: ED is a subpart of its own
      {"\xc0\xaf", kRepl + kRepl},             // C0 never starts a sequence
      {"\x80\x80", kRepl + kRepl},
      {"\xf4\x90\x80\x80", kRepl + kRepl + kRepl + kRepl},  // above U+10FFFF
      // ASCII runs are skipped eight bytes at a time: faults right after, inside and at the end.
      {"01234567\xff", "01234567" + kRepl},
      {"0123456789abcde\xe2\x82", "0123456789abcde" + kRepl},
      {"0123456\xc3\xa9" "0123456789", "0123456\xc3\xa9" "0123456789"},
      {"0123456789abcdef0123456\x80", "0123456789abcdef0123456" + kRepl},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize(c.in), c.want) << c.in;
    EXPECT_TRUE(valid(sanitize(c.in)));
    EXPECT_EQ(valid(c.in), c.in == c.want);
  }
}

TEST(Utf8, CutsNeverSplitASequence) {
  const std::string s = "aé€😀";  // 1 + 2 + 3 + 4 bytes
  struct Case {
    size_t max;
    std::string_view want;
  } cases[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "aé"}, {5, "aé"}, {6, "aé€"}, {9, "aé€"}, {10, s}, {99, s},
  };
  for (const auto& c : cases) EXPECT_EQ(cutBytes(s, c.max), c.want) << c.max;

  EXPECT_EQ(cutRunes(s, 0), "");
  EXPECT_EQ(cutRunes(s, 2), "aé");
  EXPECT_EQ(cutRunes(s, 3), "aé€");
  EXPECT_EQ(cutRunes(s, 9), s);
  EXPECT_EQ(count(s), 4u);

  // Invalid bytes are one unit each.
  const std::string bad = "a\xff\xe2\x82" "b";
  EXPECT_EQ(count(bad), 5u);
  EXPECT_EQ(cutBytes(bad, 2), "a\xff");
  EXPECT_EQ(cutBytes(bad, 3), "a\xff\xe2");
  EXPECT_EQ(cutRunes(bad, 2), "a\xff");
}

TEST(Utf8, TrimUnicodeSpace) {
  EXPECT_EQ(trim("\xc2\xa0 \t x y \xe3\x80\x80\xe2\x80\xa8"), "x y");
  EXPECT_EQ(trim("\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\x8a"), "x");
  EXPECT_EQ(trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
  EXPECT_EQ(trim(" \xff "), "\xff");
  EXPECT_EQ(trim("é "), "é");
  EXPECT_EQ(trim(" \xc2\x85 "), "");
}

// Every split of each text into two or three pieces gives the verdict of valid() on the whole.
TEST(Utf8, StreamValidatorAgreesWithValidAtEverySplit) {
  for (std::string_view text :
       {std::string_view("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"), std::string_view("\xe2\x82"),
        std::string_view("a\xe2\x82" "b"), std::string_view("\xed\xa0\x80"), std::string_view("\xff"),
        std::string_view("\xc3\xa9\xc3"), std::string_view("\xf0\x9f\x98\x80\x80")}) {
    const bool want = valid(text);
    for (size_t a = 0; a <= text.size(); ++a)
      for (size_t b = a; b <= text.size(); ++b) {
        StreamValidator v;
        v.feed(text.substr(0, a));
        v.feed(text.substr(a, b - a));
        v.feed(text.substr(b));
        EXPECT_EQ(v.finish(), want) << quote(text) << " split at " << a << ", " << b;
      }
  }
}

}  // namespace
}  // namespace mavol::utf8
