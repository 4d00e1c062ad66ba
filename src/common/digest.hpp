#pragma once
// One-shot digests of short texts.

#include <string>
#include <string_view>

namespace mavol::digest {

// The SHA-256 of `text`, as 64 lower-case hex digits.
std::string sha256Hex(std::string_view text);

}  // namespace mavol::digest
