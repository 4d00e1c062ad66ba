#pragma once
// The config editor of the file browser (configcheck.cpp): check a text as a configuration file,
// save it keeping the previous version beside it as "<name>.mavol-bak", and put that version back.

#include <vector>

#include "common/result.hpp"
#include "configcheck/configcheck.hpp"

namespace mavol::app {

inline constexpr std::string_view kBackupSuffix = ".mavol-bak";

// The issues the check found, and the refusal or the error of the write.
struct ConfigSave {
  std::vector<configcheck::ConfigIssue> issues;
  Status error;
};

}  // namespace mavol::app
