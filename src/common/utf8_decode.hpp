#pragma once
// Internal: one step of UTF-8 decoding shared by utf8.cpp and text.cpp.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mavol::utf8::detail {

struct Step {
  char32_t rune;  // valid only when ok
  size_t len;     // bytes consumed: the sequence, or the maximal invalid subpart (>= 1)
  bool ok;
};

// Decodes at s[i]. An invalid sequence reports the length of its maximal subpart (the Unicode
// recommendation for U+FFFD substitution); callers wanting Go's per-byte view use 1 instead.
inline Step decodeAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1; r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2; r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3; r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return {0, k, false};
    r = (r << 6) | (cc & 0x3F);
  }
  return {r, need + 1, true};
}

inline void append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace mavol::utf8::detail
