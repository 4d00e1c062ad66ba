#pragma once
// A feature that a feature declared before it calls. App sets it once every feature exists, so
// a call made while the features are still being built finds it empty and ends the program
// instead of reaching an object not yet made.

#include <cstdio>
#include <cstdlib>

namespace mavol::app {

template <class T>
class Later {
 public:
  Later() = default;
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

  void set(T& target) { target_ = &target; }

  T* operator->() const {
    if (!target_) {
      std::fputs("mavol: a feature was called before the application had made it\n", stderr);
      std::abort();
    }
    return target_;
  }

 private:
  T* target_ = nullptr;
};

}  // namespace mavol::app
