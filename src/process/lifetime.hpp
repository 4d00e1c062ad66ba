#pragma once
// Game servers live no longer than the program, and one folder runs one server at a time: a
// server left running by an earlier run that was killed must not get a second copy beside it.

#include <sys/types.h>

#include <optional>
#include <string>

namespace mavol::process {

inline constexpr const char* kExecHelperName = "mavol-exec";

// The exec helper beside the running program, else the one in the build tree this library was
// built in; empty when neither is there.
std::string findExecHelper();

// A live process other than this one whose working folder is `folder` (symbolic links
// resolved); processes of other users cannot be seen and are not found.
std::optional<pid_t> processInFolder(const std::string& folder);

}  // namespace mavol::process
