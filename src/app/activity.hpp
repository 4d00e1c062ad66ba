#pragma once
// The activity log as the page reads it.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "app/registry.hpp"

namespace mavol::app {

class Activity {
 public:
  explicit Activity(Core& core) : core_(core) {}
  void registerOps(Registry& reg);

 private:
  Core& core_;
};

}  // namespace mavol::app
