#pragma once
// The SteamCMD driver: puts SteamCMD into the application's SteamCMD folder and runs it with
// argument lists to install game servers, download Workshop items and read build ids. Every
// login is anonymous. No state of its own: each operation takes the SteamCMD folder.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "steamcmd/lines.hpp"

namespace mavol::steamcmd {

// Where the tarball comes from, below the "steamcmd" endpoint base.
inline constexpr std::string_view kTarballPath = "/client/installer/steamcmd_linux.tar.gz";

std::string Path(const std::string& dir);  // <dir>/steamcmd.sh
bool IsInstalled(const std::string& dir);  // Path exists and is not a directory

// Sets SteamCMD up when it is missing, and checks the home-folder client-library links every
// time. Runs under one process-wide lock, so concurrent callers download it once.
Status Ensure(const std::string& dir, const LineFunc& line);

// Installs or updates one app into installDir; a failing run is repeated once.
Status Install(const std::string& dir, const std::string& installDir, std::string_view appId,
               std::string_view branch, bool validate, const LineFunc& line);

// The folder of the downloaded item.
Result<std::string> DownloadWorkshopItem(const std::string& dir, const std::string& appId,
                                         const std::string& itemId, const LineFunc& line);

Result<std::string> LatestBuildID(const std::string& dir, std::string_view appId,
                                  std::string_view branch);

// The argument lists after the program name.
std::vector<std::string> installArgs(const std::string& installDir, std::string_view appId,
                                     std::string_view branch, bool validate);
std::vector<std::string> workshopArgs(const std::string& appId, const std::string& itemId);
std::vector<std::string> buildIdArgs(std::string_view appId);
std::vector<std::string> primeArgs();

// Runs <dir>/steamcmd.sh with args, every output line of both streams to line. Nothing for exit
// status 0, else "exit status N" / "signal: N". Returns once every line has been handed on.
Status runSteamCMD(const std::string& dir, const LineFunc& line, const std::vector<std::string>& args);

// Unpacks a gzip-compressed tar into target (see steamcmd.cpp for the rules). Links of every
// kind in the archive are never made, nothing is moved through a link already in target, and
// the sizes the entries declare bind as for every unpacking (archive/unpack.hpp).
Status untarGz(const std::string& archive, const std::string& target);

// Links <home>/.steam/sdk32|sdk64/steamclient.so to SteamCMD's libraries when nothing is there.
void linkSteamSDK(const std::string& dir);

}  // namespace mavol::steamcmd
