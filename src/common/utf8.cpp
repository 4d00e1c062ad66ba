#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "common/utf8_decode.hpp"

namespace mavol::utf8 {

using detail::decodeAt;

bool valid(std::string_view s) {
  // Most text is ASCII: skip it eight bytes at a time.
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < s.size()) {
    auto st = decodeAt(s, i);
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

namespace {
// A sequence that ends only because the text does: its lead byte is valid and every byte after
// it so far was right.
bool cutOff(std::string_view s, size_t i, const detail::Step& st) {
  const auto lead = static_cast<unsigned char>(s[i]);
  return !st.ok && i + st.len == s.size() && lead >= 0xC2 && lead <= 0xF4;
}
}  // namespace

void StreamValidator::feed(std::string_view piece) {
  if (!ok_) return;
  size_t i = 0;
  if (!pending_.empty()) {
    // Complete the cut-off sequence with the first bytes of this piece (it needs at most 3).
    const size_t had = pending_.size();
    std::string joined = pending_ + std::string(piece.substr(0, 4 - had));
    auto st = decodeAt(joined, 0);
    if (st.ok) {
      pending_.clear();
      i = st.len - had;
    } else if (cutOff(joined, 0, st)) {
      pending_ = std::move(joined);
      return;
    } else {
      ok_ = false;
      return;
    }
  }
  while (i < piece.size()) {
    auto st = decodeAt(piece, i);
    if (st.ok) {
      i += st.len;
      continue;
    }
    if (cutOff(piece, i, st))
      pending_ = std::string(piece.substr(i));
    else
      ok_ = false;
    return;
  }
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto st = decodeAt(s, i);
    if (st.ok)
      out.append(s.substr(i, st.len));
    else
      out += "\xEF\xBF\xBD";
    i += st.len;
  }
  return out;
}

namespace {
// Width of the unit at i: a whole valid sequence, or one invalid byte.
size_t unitAt(std::string_view s, size_t i) {
  auto st = decodeAt(s, i);
  return st.ok ? st.len : 1;
}
}  // namespace

size_t count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += unitAt(s, i)) ++n;
  return n;
}

std::string_view cutBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t w = unitAt(s, i);
    if (i + w > maxBytes) break;
    i += w;
  }
  return s.substr(0, i);
}

std::string_view cutRunes(std::string_view s, size_t maxRunes) {
  size_t i = 0;
  for (size_t n = 0; n < maxRunes && i < s.size(); ++n) i += unitAt(s, i);
  return s.substr(0, i);
}

namespace {
bool isSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto st = decodeAt(s, start);
    if (!st.ok || !isSpaceRune(st.rune)) break;
    start += st.len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    auto st = decodeAt(s, b);
    if (!st.ok || b + st.len != end || !isSpaceRune(st.rune)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

}  // namespace mavol::utf8
