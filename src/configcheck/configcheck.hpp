#pragma once
// Checks of a configuration file's text before it is saved: INI and key=value files, Java-style
// properties, XML and JSON, chosen by the file's extension. Pure functions of path and text; they
// know no game's settings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace mavol::configcheck {

struct ConfigIssue {
  int64_t Line = 0;  // 1-based; 0 when no line applies
  std::string Message;
  bool Fatal = false;  // saving is refused unless forced
};
Json toJson(const ConfigIssue& issue);  // {line, message, fatal}
Json toJson(const std::vector<ConfigIssue>& issues);  // null when there are none

// The part of the path from its last "." on, lower-cased, when no "/" follows that "."; else "".
std::string extension(std::string_view path);

// The check the extension calls for (".ini", ".cfg" holding "=", ".properties", ".xml",
// ".json"); any other file gives no issues.
std::vector<ConfigIssue> validateConfig(std::string_view path, std::string_view text);

// Lines of `key<sep>value` under optional [section] headers. Strict: a line without a key is
// fatal, and ":" also separates when the line has no sep.
std::vector<ConfigIssue> checkKV(std::string_view text, char sep, bool strict);
std::vector<ConfigIssue> checkJSON(std::string_view text);
std::vector<ConfigIssue> checkXML(std::string_view text);

// Lines longer than this end the key=value check.
inline constexpr size_t kMaxLineBytes = 4 * 1024 * 1024;

}  // namespace mavol::configcheck
