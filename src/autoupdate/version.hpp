#pragma once
// Installed versions: Steam build ids read from SteamCMD's app-info output, and the version
// marker that directly downloaded games keep in their server folder.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mavol::autoupdate {

// The marker's file name inside a server folder.
inline constexpr std::string_view kMarkerFile = ".mavol-version";

// The build id of a branch ("" = "public") in SteamCMD's app_info_print text, or "".
std::string ParseAppInfoBuildID(std::string_view text, std::string_view branch);

// The first `"buildid" "<digits>"` of the text, or "".
std::string firstBuildID(std::string_view text);

// The marker's trimmed content; "" when it cannot be read.
std::string ReadMarker(const std::string& folder);
// The trimmed version and a line feed, atomically, mode 0644.
Status WriteMarker(const std::string& folder, std::string_view version);

}  // namespace mavol::autoupdate
