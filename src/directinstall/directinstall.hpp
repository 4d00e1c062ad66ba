#pragma once
// Direct installers: Minecraft: Java Edition, Minecraft: Bedrock and Terraria servers, straight
// from their makers' download services, and the newest version of each.

#include <string>
#include <string_view>
#include <vector>

#include "archive/restore.hpp"
#include "archive/staging.hpp"
#include "common/result.hpp"
#include "steamcmd/lines.hpp"

namespace mavol::directinstall {

using steamcmd::LineFunc;

// True for "minecraft-java", "minecraft-bedrock" and "terraria".
bool Supported(std::string_view slug);

// Creates the folder (with parents, 0755), then installs the newest server of the game into it.
// Returns the version it installed (the release, the Bedrock archive's file name, the Terraria
// digits), or "" when it installed a fallback version it could not look up.
// The move into place passes through gate, which holds its records (archive/staging.hpp).
Result<std::string> Install(std::string_view slug, const std::string& folder, const LineFunc& line,
                            archive::MoveGate& gate);

// The same into a folder its caller opened and checked (archive/restore.hpp): everything is
// written through folder.fd, and folder.stillAt is asked once everything is staged, before
// anything is replaced. The folder is not made.
Result<std::string> Install(std::string_view slug, const archive::Into& folder, const LineFunc& line,
                            archive::MoveGate& gate);

Result<std::string> LatestVersion(std::string_view slug);

// --- internal steps, exposed for the tests and the benchmark ---

// The download URL of a platform ("linux", anything else = Windows) from a links document.
Result<std::string> parseBedrockLinks(std::string_view body, std::string_view platform);
// The digits of the first matching name of a names list; "1458" when there is none.
std::string parseTerrariaVersion(std::string_view body);

// Unpacks a zip into folder. Entries whose last element is a keep file that already exists, and
// everything under a keep folder that existed before, are left alone. The unpackers hold the
// archive to the sizes its entries declare (archive/unpack.hpp), never make a link and never
// write through one, and apply whole or not at all: everything is staged inside the folder and
// moved into place once the whole archive is unpacked (archive/staging.hpp). The installers stage
// their downloads the same way, so a failed install leaves the folder as it was.
Status unzip(const std::string& archive, const std::string& folder,
             const std::vector<std::string>& keepFiles, const std::vector<std::string>& keepFolders,
             archive::MoveGate& gate);

}  // namespace mavol::directinstall
