#pragma once
// A gate of moves into place (archive/staging.hpp) with its records in a temporary folder of its
// own, for tests that restore or install without the program around them.

#include <cstdlib>

#include "archive/staging.hpp"
#include "support/temp_dir.hpp"

namespace mavol::testing {

struct TestMoves {
  TestMoves() {
    if (!gate.open(dir / "moves")) std::abort();
  }
  std::string records() const { return dir / "moves"; }

  TempDir dir;
  archive::MoveGate gate;
};

}  // namespace mavol::testing
