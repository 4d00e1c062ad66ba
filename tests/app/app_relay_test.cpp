// The end of the application with remote access connected to the Node relay of tests/remote.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app_fixture.hpp"
#include "common/text.hpp"
#include "remote/relay_peer.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace mavol::testing {
namespace {

using AppWithRelay = TempDataDir;

// What the relay lacks on this machine: Node, or the npm packages scripts/install-deps puts
// beside it; "" when it can run.
std::string relayMissing() {
  if (!std::filesystem::is_directory(std::string(MAVOL_SOURCE_DIR) + "/tests/remote/node/node_modules/ws"))
    return "the relay's npm packages are not installed (scripts/install-deps)";
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "", ":"))
    if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return "";
  return "Node is not on the PATH";
}

TEST_F(AppWithRelay, TheRelaysThreadsEndWithTheApp) {
  if (auto missing = relayMissing(); !missing.empty()) GTEST_SKIP() << missing;
  remote::testing::RelayPeer relay;
  ScopedEnv relayURL("MAVOL_RELAY_URL", relay.url());
  for (bool shutdownFirst : {false, true}) {
    FakeShell shell;
    auto app = std::make_unique<app::App>();
    app->startup(shell);
    ASSERT_TRUE(shell.fatals.empty());
    ASSERT_TRUE(app->remote.startRemote());
    auto host = app->remote.remoteHost();
    ASSERT_TRUE(host);
    // Connected: the loop, the connection and its keeper run on the host's threads, each
    // holding the host.
    ASSERT_TRUE(eventually([&] { return (*host)->status().connected; }));
    std::weak_ptr<remote::Host> watched = *host;
    host->reset();

    if (shutdownFirst) app->shutdown();
    app.reset();
    EXPECT_TRUE(watched.expired()) << "a thread of the host outlived the app; shutdown first: "
                                   << shutdownFirst;
  }
}

}  // namespace
}  // namespace mavol::testing
