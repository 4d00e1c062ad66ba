#pragma once
// Whole-file reads and atomic writes.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.hpp"

namespace mavol::files {

Result<std::string> readFile(const std::string& path);

// Writes to a temporary file beside the target, fsyncs it, renames it over the target and fsyncs
// the folder. An existing target keeps its mode; a new one gets `mode`.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// mkdir -p with the given mode for created folders.
Status makeDirs(const std::string& path, mode_t mode = 0755);

bool exists(const std::string& path);
bool isDir(const std::string& path);

// "errno text" for messages: "open /x: no such file or directory" style (lower-case strerror).
std::string errnoText(std::string_view op, std::string_view path, int err);

}  // namespace mavol::files
