#pragma once
// The config editor of the file browser (configcheck.cpp): check a text as a configuration file,
// save it keeping the previous version beside it as "<name>.mavol-bak", and put that version back.

#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"
#include "common/result.hpp"
#include "configcheck/configcheck.hpp"

namespace mavol::app {

inline constexpr std::string_view kBackupSuffix = ".mavol-bak";

// The issues the check found, and the refusal or the error of the write.
struct ConfigSave {
  std::vector<configcheck::ConfigIssue> issues;
  Status error;
};

class Files;

class ConfigFiles {
 public:
  ConfigFiles(Core& core, Files& files)
      : core_(core), files_(files) {}
  void registerOps(Registry& reg);
  Result<std::vector<configcheck::ConfigIssue>> ValidateConfigFile(int64_t id, const std::string& relPath,
                                                                   const std::string& text);
  ConfigSave SaveConfigFile(int64_t id, const std::string& relPath, const std::string& text, bool force);
  Status RevertConfigFile(int64_t id, const std::string& relPath);

 private:
  Core& core_;
  Files& files_;
};

}  // namespace mavol::app
