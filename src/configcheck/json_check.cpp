// The JSON check: one strict JSON value (no comments, no trailing commas), parsed by events so
// that nothing is built.

#include <algorithm>

#include "common/text.hpp"
#include "configcheck/configcheck.hpp"

namespace mavol::configcheck {

namespace {

// Builds nothing; remembers whether a whole value has been read, so that an error after it is
// reported as content after the value.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    failed = true;
    errorAt = position;
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": the id is for programmers.
    if (what.starts_with('[')) {
      if (size_t close = what.find("] "); close != std::string_view::npos)
        what.remove_prefix(close + 2);
    }
    message = std::string(what);
    return false;
  }

  bool complete = false;  // a whole top-level value was read
  bool failed = false;
  size_t errorAt = 0;  // bytes read when the error was found
  std::string message;

 private:
  bool scalar() {
    if (depth_ == 0) complete = true;
    return true;
  }
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    if (--depth_ == 0) complete = true;
    return true;
  }
  size_t depth_ = 0;
};

}  // namespace

std::vector<ConfigIssue> checkJSON(std::string_view text) {
  if (trimAscii(text).empty()) return {{0, "file is empty", true}};
  Reader reader;
  try {
    Json::sax_parse(text, &reader, Json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return {{0, std::string("invalid JSON: ") + e.what(), true}};
  }
  if (!reader.failed) return {};
  // The error position counts the bytes read, the failing one included.
  const size_t failing = std::min(reader.errorAt > 0 ? reader.errorAt - 1 : 0, text.size());
  const int64_t line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(failing), '\n');
  if (reader.complete) return {{line, "unexpected content after the JSON value", true}};
  return {{line, "invalid JSON: " + reader.message, true}};
}

}  // namespace mavol::configcheck
