/*
 * Converts between bytes and Base64 text, four characters for three bytes, with one Encoding
 * choosing alphabet and padding for both directions. Decoding drops line breaks first, then
 * settles padding and length, and only then reads the characters.
 */
#include "common/base64.hpp"

#include <algorithm>
#include <cstdint>

namespace mavol::base64 {
namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int valueOf(char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string encode(std::string_view bytes, Encoding enc) {
  const char* a = enc.urlSafe ? kUrlAlphabet : kStandardAlphabet;
  // Goes through unsigned char because a negative char would spread its sign bits over the
  // neighbouring bytes of the group.
  auto at = [&](size_t i) { return uint32_t{static_cast<unsigned char>(bytes[i])}; };
  const size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  // One byte left gives two characters: "M" is 0x4D, whose bits split into 19 and 16, so "TQ",
  // then "==" if padded.
  if (n - i == 1) {
    uint32_t v = at(i) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63]};
    if (enc.padded) out += "==";
  } else if (n - i == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
    if (enc.padded) out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, Encoding enc) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s += c;
  if (enc.padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    // Only the last group may carry padding, at most two characters of it.
    for (int k = 0; k < 2 && !s.empty() && s.back() == '='; ++k) s.pop_back();
  }
  // A lone character in the last group holds no whole byte. Padding left in `s` is outside the
  // alphabet and fails below.
  if (s.size() % 4 == 1) return std::nullopt;

  std::string out;
  // The extra 2 makes room for the bytes of a short last group.
  out.reserve(s.size() / 4 * 3 + 2);
  for (size_t i = 0; i < s.size(); i += 4) {
    const size_t len = std::min<size_t>(4, s.size() - i);
    // Places missing from a short group count as zero bits, so the bytes sit at the same shifts as
    // in a full one.
    uint32_t w = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < len) {
        v = valueOf(s[i + k], enc.urlSafe);
        if (v < 0) return std::nullopt;
      }
      w = (w << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(w >> 16);
    // A group of 2, 3 or 4 characters yields 1, 2 or 3 bytes; "TQ" stops after the first, 0x4D.
    if (len > 2) out += static_cast<char>((w >> 8) & 0xFF);
    if (len > 3) out += static_cast<char>(w & 0xFF);
  }
  return out;
}

}  // namespace mavol::base64
