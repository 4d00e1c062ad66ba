#pragma once
// A window that shows nothing, for the benchmarks that start a whole App. Made before the App
// starts, it sends every outside service to a closed loopback port, as the tests do, so a
// benchmark never reaches beyond this machine.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/shell.hpp"

namespace mavol::bench {

class QuietShell final : public app::Shell {
 public:
  QuietShell() { ::setenv("MAVOL_TEST_ENDPOINTS", "*=https://127.0.0.1:9", 0); }
  void emit(std::string_view, Json) override {}
  Result<std::string> chooseFolder(std::string_view) override { return std::string(); }
  void openURL(std::string_view) override {}
  void quit() override {}
  void fatalError(std::string_view message) override {
    std::fprintf(stderr, "start-up failed: %.*s\n", static_cast<int>(message.size()), message.data());
    std::exit(1);
  }
};

}  // namespace mavol::bench
