/*
 * Stateless text helpers: Go-style quoting, slugs, ASCII case and trimming, splitting and joining,
 * strict integers and duration text. Code that has to see code points steps through the text with
 * decodeAt and takes an invalid sequence one byte at a time, so each pass of its loop moves
 * forward. The other helpers compare plain bytes. parseInt puts the refused text through quote for
 * its errors, and formatDuration collects its characters in reverse through fmtFrac and fmtInt,
 * then turns them round once at the end.
 */
#include "common/text.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "common/utf8_decode.hpp"

namespace mavol {

using utf8::detail::decodeAt;

namespace {

// A practical stand-in for Go's unicode.IsPrint without the full tables: refuses controls,
// spaces other than U+0020, line/paragraph separators, the common format characters, private
// use, non-characters and the unassigned planes.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  switch (r) {
    case 0xA0: case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x1680: case 0x180E:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
    case 0x110BD: case 0x110CD: case 0xE0001:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask drops the plane and the lowest bit, so one test serves each plane: 0x1FFFF & 0xFFFE
  // is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0x40000 && r <= 0xDFFFF) return false;  // unassigned planes
  if (r >= 0xE0020 && r <= 0xE007F) return false;  // tags
  if (r >= 0xE0080) return false;  // the rest of plane 14 (bar variation selectors), private planes
  return true;
}

// isPrintable refuses this range along with the rest of its plane, so quote asks here too and
// keeps the selectors.
bool isVariationSelector(char32_t r) { return r >= 0xE0100 && r <= 0xE01EF; }

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto st = decodeAt(s, i);
    if (!st.ok) {
      // Go reports each byte of an invalid sequence on its own.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    char32_t r = st.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r) || isVariationSelector(r)) {
      // Copies the source bytes, so nothing has to be encoded again.
      out.append(s.substr(i, st.len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          else if (r < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          else
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
    i += st.len;
  }
  out += '"';
  return out;
}

std::string slugify(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto st = decodeAt(name, i);
    // An invalid byte stands as U+FFFD, which matches nothing kept below and so is dropped.
    size_t w = st.ok ? st.len : 1;
    char32_t r = st.ok ? st.rune : 0xFFFD;
    i += w;
    // The only non-ASCII letters whose Unicode lower case is ASCII: KELVIN SIGN and
    // LATIN CAPITAL LETTER I WITH DOT ABOVE.
    if (r == 0x212A) r = 'k';
    if (r == 0x0130) r = 'i';
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    // Runs are not merged: "My  Server!" with two spaces gives "my--server".
    if (r == ' ' || r == '-' || r == '_')
      out += '-';
    else if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9'))
      out += static_cast<char>(r);
  }
  size_t b = out.find_first_not_of('-');
  // Reached when nothing or only hyphens remain, as for "--" or a name wholly in Chinese
  // characters.
  if (b == std::string::npos) return "server";
  size_t e = out.find_last_not_of('-');
  // e is the index of the last kept character, hence the + 1: "-a-b-" has b = 1 and e = 3, giving
  // the three characters "a-b".
  return out.substr(b, e - b + 1);
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Besides being quick, this keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into s, so the text behind s must outlive it.
std::string_view trimAscii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator needs its own path: find would match at start each time and the loop below
  // would never advance. An empty text gives no elements here.
  if (sep.empty()) {
    // As Go: one element per UTF-8 sequence.
    for (size_t i = 0; i < s.size();) {
      auto st = decodeAt(s, i);
      size_t w = st.ok ? st.len : 1;
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // What follows the last separator is an element even when empty: "a,b," gives "a", "b" and "",
    // and an empty text gives one empty element.
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match without moving start and loop for ever.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search goes on in the source after the match, so inserted text is not searched again:
    // "aaa" with "aa" to "b" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

Result<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Also catches a lone sign.
  if (digits.empty()) return fail("invalid integer " + quote(s));
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t minV = std::numeric_limits<int64_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid integer " + quote(s));
    int d = c - '0';
    // Tested before the multiplication, which could overflow. minV / 10 is -922337203685477580 and
    // minV % 10 is -8, so at that value a next digit 8 still fits and 9 is refused.
    if (v < minV / 10 || (v == minV / 10 && d > -(minV % 10)))
      return fail("integer " + quote(s) + " out of range");
    v = v * 10 - d;
  }
  if (!neg) {
    // 9223372036854775808 without a minus gets this far, but its positive value does not fit in
    // int64_t and negating minV would overflow.
    if (v == minV) return fail("integer " + quote(s) + " out of range");
    v = -v;
  }
  return v;
}

namespace {

// Writes the fraction of v (prec digits) before `w` in buf, dropping trailing zeros; returns the
// new start and v with the fraction removed. Mirrors Go's time.fmtFrac.
void fmtFrac(std::string& rev, uint64_t& v, int prec) {
  // Digits come lowest first, and print stays false until the first non-zero one, which drops the
  // trailing zeros. With v = 1500 and prec = 3, rev gains "5." and v is left at 1. A fraction of
  // zeros adds no point.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
}

void fmtInt(std::string& rev, uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs its digit.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negating as unsigned also works for the lowest int64_t, whose magnitude 2^63 fits only in
  // uint64_t.
  if (neg) u = ~u + 1;
  // Built back to front, as Go does.
  std::string rev;
  // Below one second a single unit is used, and prec is the number of digits between it and
  // nanoseconds: 1'500'000 ns takes prec 6 and gives "1.5ms".
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    if (u == 0) return "0s";
    rev += 's';
    if (u < 1'000ULL) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev += 's';
    // Leaves whole seconds in u, to be peeled into seconds, minutes and hours: 90 s writes 30,
    // then 1, giving "1m30s".
    fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      fmtInt(rev, u % 60);
      u /= 60;
      // Once there are hours, the minutes have been written even if zero. Hours are not turned
      // into days: 36 hours is "36h0m0s".
      if (u > 0) {
        rev += 'h';
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace mavol
