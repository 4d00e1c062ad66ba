#pragma once
// Small text helpers shared by every module.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace mavol {

// Go-style double-quoted literal (the "%q" of our messages): \a \b \f \n \r \t \v \\ \" escaped,
// other control characters and invalid bytes as \x.., printable non-ASCII kept as is,
// non-printable code points as \u.... / \U........
std::string quote(std::string_view s);

// Server and file-name slug: lower case; space, '-' and '_' each become '-'; other ASCII letters
// and digits kept; everything else dropped; hyphens trimmed at both ends; "server" when empty.
std::string slugify(std::string_view name);

std::string toLowerAscii(std::string_view s);
// Case-insensitive comparison of ASCII letters only; other bytes compare exactly.
bool equalFoldAscii(std::string_view a, std::string_view b);

// ASCII white space trim (space, \t, \n, \v, \f, \r).
std::string_view trimAscii(std::string_view s);

std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Replaces every occurrence of `from` (non-empty) in one left-to-right pass.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Strict decimal integer: optional sign, digits only, no spaces, no overflow.
Result<int64_t> parseInt(std::string_view s);
// The whole text as a number of type T in decimal (a "-" only for a signed T), or nullopt: for
// numbers in names and records Mavol writes itself.
template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Go's time.Duration text: "1h2m3s", "1.5s", "250ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace mavol
