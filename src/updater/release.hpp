#pragma once
// Build settings of the self-update: the label that opens every signed manifest text and the
// release public key (the CMake cache variable MAVOL_RELEASE_PUBLIC_KEY). The manifest address
// is in common/endpoints.hpp.

#include <string_view>

namespace mavol::updater {

// Releases are signed over text that starts with this line; 16 ASCII characters.
inline constexpr std::string_view kSignedLabel = "MAVOL-RELEASE-V1";

// The built-in release public key, 64 hex digits.
std::string_view releasePublicKeyHex();

}  // namespace mavol::updater
