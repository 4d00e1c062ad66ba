/*
 * Checks the base64 encoder and decoder in the padded standard form, used when no encoding is
 * passed, and in the unpadded URL form. One table runs both directions, and the other tests fix
 * which text decode skips and which it answers with nullopt.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace mavol::base64 {
namespace {

using namespace std::string_view_literals;

// The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two places where the
// alphabets differ. The sv suffix keeps the leading zero byte, at which a plain literal would end.
TEST(Base64, EncodesAndDecodesBothForms) {
  struct Case {
    std::string_view raw, standard, rawUrl;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf"sv, "+/+/", "-_-_"},
      {"\0\xff"sv, "AP8=", "AP8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.raw), c.standard);
    EXPECT_EQ(encode(c.raw, kRawUrl), c.rawUrl);
    EXPECT_EQ(decode(c.standard), std::string(c.raw)) << c.standard;
    EXPECT_EQ(decode(c.rawUrl, kRawUrl), std::string(c.raw)) << c.rawUrl;
  }
}

// A break may also fall inside a group of four, as in "Zm\n8"; a space or tab fails the whole
// text.
TEST(Base64, DecodeSkipsLineBreaksOnly) {
  EXPECT_EQ(decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(decode("Zm\n8", kRawUrl), "fo");
  EXPECT_EQ(decode("Zm9v YmFy"), std::nullopt);
  EXPECT_EQ(decode("Zm9v\tYmFy"), std::nullopt);
}

TEST(Base64, DecodeRefuses) {
  struct Case {
    std::string_view text;
    Encoding enc;
  } cases[] = {
      {"Zg", kStandard},        // padding missing
      {"Zg=", kStandard},
      {"Z===", kStandard},      // three padding characters
      {"====", kStandard},
      {"Z=g=", kStandard},      // data after padding
      {"Zg==Zm8=", kStandard},  // padding before the last group
      {"Zm9v!", kStandard},
      {"-_-_", kStandard},      // the other alphabet
      {"+/+/", kRawUrl},
      {"Zg==", kRawUrl},        // padding where none is expected
      {"Zm9vY", kRawUrl},       // a lone character holds no byte
      {"Z", kRawUrl},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text, c.enc), std::nullopt) << c.text;
}

}  // namespace
}  // namespace mavol::base64
