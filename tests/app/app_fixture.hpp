/*
 * Lets tests run a real App without a desktop window: the fake shell records what the app asks of
 * it, and the fixtures give each test its own data folder. TempDataDir only prepares the folder,
 * for tests that control startup themselves, while StartedApp also starts the app and shuts it
 * down.
 */
#pragma once
// A fake Shell and an App started on a fresh temporary data directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/shell.hpp"

namespace mavol::testing {

class FakeShell final : public app::Shell {
 public:
  void emit(std::string_view name, Json payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), std::move(payload));
  }
  Result<std::string> chooseFolder(std::string_view title) override {
    std::lock_guard lock(mu);
    folderTitles.emplace_back(title);
    return folder;
  }
  void openURL(std::string_view url) override {
    std::lock_guard lock(mu);
    urls.emplace_back(url);
  }
  void quit() override { ++quits; }
  void fatalError(std::string_view message) override {
    std::lock_guard lock(mu);
    fatals.emplace_back(message);
  }

  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> urls;
  std::vector<std::string> fatals;
  // What chooseFolder answers; a test sets it beforehand.
  std::string folder;
  std::vector<std::string> folderTitles;
  int quits = 0;
};

// Each test gets its own data directory through MAVOL_DATA_DIR.
class TempDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mavol-app-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    // Only root exists yet; dataDir is left for the app or the test to create.
    dataDir = root + "/data";
    setenv("MAVOL_DATA_DIR", dataDir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("MAVOL_DATA_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::string root;
  std::string dataDir;
};

// An App whose startup has run without a fatal error.
class StartedApp : public TempDataDir {
 protected:
  void SetUp() override {
    // The variable must be set before startup, which looks for the data folder.
    TempDataDir::SetUp();
    app.startup(shell);
    ASSERT_TRUE(shell.fatals.empty()) << shell.fatals.front();
  }
  void TearDown() override {
    // The app has to let go of its files before the folder is deleted. A test may already have
    // called shutdown, so this can be the second call.
    app.shutdown();
    TempDataDir::TearDown();
  }

  std::vector<std::string> activity() {
    std::vector<std::string> out;
    auto logs = app.core.db->RecentLogs(1000);
    if (!logs) return out;
    // RecentLogs gives the newest first, hence the reverse walk; back() is then the latest line.
    for (auto it = logs->rbegin(); it != logs->rend(); ++it) out.push_back(it->Message);
    return out;  // oldest first
  }

  // Declared before app so that it is destroyed after it, as the app was handed this shell at
  // startup.
  FakeShell shell;
  app::App app;
};

}  // namespace mavol::testing
