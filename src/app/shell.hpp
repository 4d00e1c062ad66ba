#pragma once
// What the application asks of the desktop shell. The GTK shell (src/shell) implements it; tests
// use a fake. Every method may be called from any thread.

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::app {

class Shell {
 public:
  virtual ~Shell() = default;

  // Queues one named event for every page listener of that name; the handler receives `payload`.
  // Never blocks on the page; events reach the page in the order they were emitted.
  virtual void emit(std::string_view name, Json payload) = 0;

  // A native folder chooser; the chosen path, "" when the user cancels, or an error.
  virtual Result<std::string> chooseFolder(std::string_view title) = 0;

  // Opens an http or https address in the system browser; other addresses are refused.
  virtual void openURL(std::string_view url) = 0;

  // Ends the main loop; the shutdown hook runs after it.
  virtual void quit() = 0;

  // Writes the message to the log and ends the process at once with status 1, without the
  // shutdown hook. (A test fake records it and returns; callers return right after.)
  virtual void fatalError(std::string_view message) = 0;
};

}  // namespace mavol::app
