#pragma once
// Base64 in its two forms: standard with padding (stored values, mail) and URL-safe without
// padding (tokens that travel in URLs).

#include <optional>
#include <string>
#include <string_view>

namespace mavol::base64 {

struct Encoding {
  bool urlSafe = false;  // "-_" in place of "+/"
  bool padded = true;    // "=" up to a multiple of four characters
};

inline constexpr Encoding kStandard{};
inline constexpr Encoding kRawUrl{.urlSafe = true, .padded = false};

std::string encode(std::string_view bytes, Encoding enc = kStandard);

// CR and LF are skipped (encoders that wrap lines); anything else outside the alphabet, a length
// no encoder makes, or padding that is missing, misplaced or not expected gives nullopt.
std::optional<std::string> decode(std::string_view text, Encoding enc = kStandard);

}  // namespace mavol::base64
