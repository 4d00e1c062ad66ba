/*
 * Pins the exact results of the text helpers for slugs, quoting, integers, durations and small
 * string operations. The larger tests walk tables of inputs and wanted results, and a failing row
 * prints its input or wanted text. The integer test builds its expected error messages with quote,
 * so a change to quoting shows up there too.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mavol {
namespace {

using namespace std::chrono_literals;

// Letters are lower-cased, spaces and underscores become dashes, other punctuation goes, and
// dashes at the ends are cut: "__Ab  C__" amounts to "--ab--c--" and ends as "ab--c". When nothing
// is left, the slug is "server".
TEST(Slugify, Cases) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"My Valheim World!", "my-valheim-world"},
      {"__Ab  C__", "ab--c"},
      {"Café 1", "caf-1"},
      {"!!!", "server"},
      {"", "server"},
      {"---", "server"},
      {"a - b", "a---b"},  // runs are kept, never collapsed
      {"  Lead and trail  ", "lead-and-trail"},
      {"ÄÖÜ", "server"},  // non-ASCII letters are dropped, not transliterated
      {"Tab\tNew\nline", "tabnewline"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},  // KELVIN SIGN lower-cases to ASCII k
      {"x\xff" "y", "xy"},
      {"Server_01", "server-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;
}

TEST(Quote, GoEscapes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"Café ☃ 日本 😀", "\"Café ☃ 日本 😀\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},           // truncated sequence: each byte on its own
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},         // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(ParseInt, Strict) {
  struct Good {
    std::string_view in;
    int64_t want;
  } good[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : good) {
    auto r = parseInt(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (std::string_view bad : {"", "+", "-", " 1", "1 ", "1\n", "1_000", "0x10", "1.0", "1e3",
                               "--1", "+-1", "\xd9\xa1" /* Arabic-Indic one */}) {
    auto r = parseInt(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid integer " + quote(bad));
  }
  // Well formed but outside int64_t, the first two by just one, so the message differs from that
  // for malformed text.
  for (std::string_view over : {"9223372036854775808", "-9223372036854775809",
                                "99999999999999999999999"}) {
    auto r = parseInt(over);
    ASSERT_FALSE(r) << over;
    EXPECT_EQ(r.error().message, "integer " + quote(over) + " out of range");
  }
}

// The maximum holds 9223372036 whole seconds; 2562047 h take 9223369200 of them, and the remaining
// 2836 s are 47 min 16 s. The minimum's magnitude is one nanosecond larger, so negating it in
// int64_t would overflow.
TEST(FormatDuration, MatchesGo) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds in;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {100h, "100h0m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST(TextHelpers, SplitJoinReplaceFold) {
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  // An empty separator splits into UTF-8 characters, keeping the two bytes of é together.
  EXPECT_EQ(split("aé", ""), (std::vector<std::string>{"a", "é"}));
  EXPECT_EQ(join({"a", "", "b"}, "--"), "a----b");
  // One pass: the replacement text is never matched again.
  EXPECT_EQ(replaceAll("{x}{x}", "{x}", "{x}{x}"), "{x}{x}{x}{x}");
  // Matches are taken from the left without overlap: the first two letters become b, the third
  // stays.
  EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
  EXPECT_TRUE(equalFoldAscii("Admin", "aDMIN"));
  EXPECT_FALSE(equalFoldAscii("Ärger", "ärger"));  // only ASCII letters fold
  EXPECT_FALSE(equalFoldAscii("ab", "abc"));
  EXPECT_EQ(toLowerAscii("ÄBC"), "Äbc");
  EXPECT_EQ(trimAscii(" \t\v\f\r\nx y\n"), "x y");
  EXPECT_EQ(trimAscii("\xc2\xa0x"), "\xc2\xa0x");
  EXPECT_EQ(trimAscii("   "), "");
}

}  // namespace
}  // namespace mavol
