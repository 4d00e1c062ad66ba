/*
 * Checks how two environment variables redirect services to a local test server: one lists
 * replacement base URLs by service name, the other names a CA file. Both take effect for loopback
 * hosts only.
 */
#include <gtest/gtest.h>

#include "common/endpoints.hpp"
#include "support/scoped_env.hpp"

namespace mavol::endpoints {
namespace {

using testing::ScopedEnv;

TEST(Endpoints, TestBasesApplyOnlyToLoopbackHosts) {
  {
    ScopedEnv none("MAVOL_TEST_ENDPOINTS", std::nullopt);
    EXPECT_EQ(base("steamcmd", "https://example.org/"), "https://example.org");
  }
  // Spaces around names and URLs and a trailing slash are dropped. The terraria entry is ignored
  // because its host is not loopback, and "broken" because it has no "=", so neither spoils the
  // other entries.
  ScopedEnv env("MAVOL_TEST_ENDPOINTS",
                " steamcmd = https://127.0.0.1:8443/ ,terraria=https://evil.example:1,minecraft-java=https://[::1]:9,"
                "broken");
  EXPECT_EQ(base("steamcmd", "https://example.org"), "https://127.0.0.1:8443");
  EXPECT_EQ(base("terraria", "https://terraria.example"), "https://terraria.example");
  EXPECT_EQ(base("minecraft-java", "https://x.example"), "https://[::1]:9");
  EXPECT_EQ(base("minecraft-bedrock", "https://b.example"), "https://b.example");

  // "*" covers every service the list does not name, before or after it.
  ScopedEnv wild("MAVOL_TEST_ENDPOINTS", "*=https://127.0.0.1:9,steamcmd=https://127.0.0.1:8443,*=https://evil.example");
  EXPECT_EQ(base("steamcmd", "https://example.org"), "https://127.0.0.1:8443");
  EXPECT_EQ(base("terraria", "https://terraria.example"), "https://127.0.0.1:9");
}

// An empty result means no test CA applies, either because the host is not loopback or because the
// variable is unset.
TEST(Endpoints, TheTestCAIsTrustedForLoopbackOnly) {
  ScopedEnv ca("MAVOL_TEST_CA", "/tmp/ca.pem");
  EXPECT_EQ(caFileFor("https://127.0.0.1:8443/x"), "/tmp/ca.pem");
  EXPECT_EQ(caFileFor("https://localhost/x"), "/tmp/ca.pem");
  EXPECT_EQ(caFileFor("https://example.org/x"), "");
  ScopedEnv unset("MAVOL_TEST_CA", std::nullopt);
  EXPECT_EQ(caFileFor("https://127.0.0.1/x"), "");
}

}  // namespace
}  // namespace mavol::endpoints
