#pragma once
// Splitting a child's output stream into lines for a LineFunc.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mavol::steamcmd {

// One line of progress text. Called from two reader threads at once while SteamCMD runs, so
// every LineFunc is safe for concurrent calls.
using LineFunc = std::function<void(const std::string&)>;

// Longest line passed on whole; a longer one is cut to its first kMaxLine bytes (on a code-point
// boundary) and the rest up to the next line feed is dropped.
inline constexpr size_t kMaxLine = size_t{1} << 20;

// Splits at line feeds, removes every trailing carriage return and drops lines that are empty or
// white space; other lines are passed on unchanged, blanks around them kept.
class LineSplitter {
 public:
  explicit LineSplitter(LineFunc out) : out_(std::move(out)) {}
  void feed(std::string_view bytes);
  // The end of the stream: a last line without a line feed is passed on.
  void finish();

 private:
  void emit();

  LineFunc out_;
  std::string buf_;
  bool dropping_ = false;  // inside the dropped tail of an over-long line
};

}  // namespace mavol::steamcmd
