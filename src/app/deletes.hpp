#pragma once
// Deleting what Mavol keeps in its own folders together with its record in the store: a server's
// folder in the servers folder, a backup's archive, a snapshot's copy. One way for all three (see
// common/setaside.hpp): after a cut the thing is whole and listed, or not listed and on its way
// out, and the next start finishes only the deletes its own records in the data folder name.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/core.hpp"
#include "app/data_folder.hpp"
#include "common/result.hpp"
#include "common/setaside.hpp"

namespace mavol::app {

inline constexpr std::string_view kDeleteServer = "server";
inline constexpr std::string_view kDeleteBackup = "backup";
inline constexpr std::string_view kDeleteSnapshot = "snapshot";

// The records of the deletes under way: <data>/deleting.
files::SetAsides deleteRecords(const config::Config& cfg);

// Deletes `name` in the folder `dir` (one of Mavol's own) and the record `id` of kind `kind`,
// whose deletion `commit` makes durable. A missing name leaves only the commit.
Status deleteWithRecord(Core& core, std::string_view kind, int64_t id, const std::string& dir,
                        const std::string& name, const std::function<Status()>& commit);

// Whether the folder dirFd holds what `held` is (by device and inode) set aside by the delete of
// record `id`: the very thing its caller checked, not another one found under its name.
bool setAsideIs(int dirFd, int64_t id, const struct stat& held);

// Start-up: finishes the deletes a cut left. Each set-aside a record names goes, its store
// record too when the commit had not happened yet (and its thing is not back under its name);
// `dropServer` drops a server's records as its delete does. A set-aside that a listed server's
// folder is, or holds, stays (a warn line), and so does every name no record names.
void finishCutDeletes(Core& core, const std::function<bool(const database::Server&)>& dropServer);

}  // namespace mavol::app
