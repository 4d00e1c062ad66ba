// The operation registry: decoding arguments by parameter type, results, errors, and the match
// between the registry and the page's list of operations.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/registry.hpp"
#include "database/records.hpp"

namespace mavol::testing {
namespace {

using app::Registry;

// A parameter type of the tests' own, which the registry decodes through the static `fromJson`.
// Its error text comes back behind the operation and argument number, so `{"x": 1}` passed to
// "Sum" gives `Sum: argument 1: field "y" must be a number`.
struct Point {
  int64_t x = 0, y = 0;
  static Result<Point> fromJson(const Json& j) {
    auto x = getInt(j, "x");
    if (!x) return fail(x.error());
    auto y = getInt(j, "y");
    if (!y) return fail(y.error());
    return Point{*x, *y};
  }
};

// Builds a fresh registry with an operation for each kind of parameter and result the tests look
// at. The table of wrong arguments and the expected results both depend on these exact signatures.
Registry sample() {
  Registry r;
  r.add("Add", [](int64_t a, int64_t b) { return a + b; });
  // Takes `int`, not `int64_t`, so that a whole number can still be too large for the parameter: 1
  // << 40 does not fit in 32 bits.
  r.add("Narrow", [](int n) { return n; });
  r.add("Scale", [](double d, bool twice) { return twice ? d * 2 : d; });
  r.add("Greet", [](const std::string& name) { return "hi " + name; });
  r.add("Raw", [](Json v) { return v; });
  r.add("GameName", [](const database::Game& g) { return g.Name; });
  r.add("Sum", [](Point p) { return p.x + p.y; });
  r.add("Nothing", [] {});
  r.add("Refuse", []() -> Status { return fail("sign in to continue"); });
  r.add("Accept", []() -> Status { return ok(); });
  r.add("Someone", [](bool found) -> Result<database::User> {
    if (!found) return fail("not found");
    database::User u;
    u.ID = 4;
    u.Username = "alice";
    // Filled in so that the result test can show the hash does not reach the JSON.
    u.PasswordHash = "$2b$10$secret";
    u.Role = "admin";
    return u;
  });
  r.add("Maybe", [](bool some) { return some ? std::optional<std::string>("x") : std::nullopt; });
  r.add("List", [] { return std::vector<int>{1, 2}; });
  // The literal is split because a hex escape runs on over every hex digit after it, and `b` is
  // one. The byte 0xff cannot occur in valid UTF-8.
  r.add("Bytes", [] { return std::string("a\xff" "b"); });
  // 0xc3 opens a two-byte UTF-8 sequence, and the space after it cannot finish one, so the error
  // text is invalid UTF-8 too.
  r.add("BadError", []() -> Status { return fail("bad \xc3 byte"); });
  r.add("Throws", []() -> int { throw std::runtime_error("boom"); });
  return r;
}

TEST(AppRegistry, WrongArgumentsAreErrorsNamingTheOperation) {
  const Registry r = sample();
  struct Case {
    const char* op;
    Json args;
    const char* error;
  };
  // The rows run from the call as a whole to its single arguments: name, list, count, type, range.
  // Null counts as an argument given, so `[1, null]` fails on the type of argument 2 and not on
  // the count.
  const Case cases[] = {
      {"Nope", Json::array(), "unknown operation \"Nope\""},
      {"Add", Json::object(), "Add: arguments must be a list"},
      {"Add", Json::array({1}), "Add: expected 2 arguments, got 1"},
      {"Narrow", Json::array({1, 2}), "Narrow: expected 1 argument, got 2"},
      {"Add", Json::array({"1", 2}), "Add: argument 1 must be a number"},
      {"Add", Json::array({1, nullptr}), "Add: argument 2 must be a number"},
      {"Add", Json::array({1, 2.5}), "Add: argument 2 must be a whole number"},
      {"Narrow", Json::array({int64_t{1} << 40}), "Narrow: argument 1 is out of range"},
      {"Scale", Json::array({1, "yes"}), "Scale: argument 2 must be a boolean"},
      {"Greet", Json::array({Json::array()}), "Greet: argument 1 must be a string"},
      {"GameName", Json::array({"cs2"}), nullptr},
      {"GameName", Json::array({Json{{"name", 5}}}), nullptr},
      {"Sum", Json::array({Json{{"x", 1}}}), "Sum: argument 1: field \"y\" must be a number"},
  };
  for (const auto& c : cases) {
    auto res = r.call(c.op, c.args);
    ASSERT_FALSE(res.has_value()) << c.op << " " << c.args.dump();
    // A null `error` marks a row whose wording comes from the decoding of `database::Game`. Just
    // the operation and argument prefix is held there.
    if (c.error) {
      EXPECT_EQ(res.error().message, c.error);
    } else {
      EXPECT_TRUE(res.error().message.starts_with(std::string(c.op) + ": argument 1"))
          << res.error().message;
    }
  }
}

TEST(AppRegistry, ResultsBecomeJson) {
  const Registry r = sample();
  // A failed call is reported here and yields "(failed)", so the comparison at the call site fails
  // as well instead of reading a missing value. The streamed `error()` is evaluated only when the
  // expectation fails, when there is an error to read.
  auto call = [&](const char* op, Json args) {
    auto res = r.call(op, args);
    EXPECT_TRUE(res.has_value()) << op << ": " << res.error().message;
    return res.value_or(Json("(failed)"));
  };
  EXPECT_EQ(call("Add", Json::array({2, 3})), 5);
  // A double with no fraction passes as a whole number; 2.5 is refused in the table above.
  EXPECT_EQ(call("Add", Json::array({2.0, 3})), 5);
  EXPECT_EQ(call("Scale", Json::array({1.5, true})), 3.0);
  EXPECT_EQ(call("Greet", Json::array({"bob"})), "hi bob");
  EXPECT_EQ(call("Raw", Json::array({Json{{"k", Json::array({1})}}})), (Json{{"k", {1}}}));
  EXPECT_EQ(call("GameName", Json::array({Json{{"name", "Rust"}, {"slug", "rust"}}})), "Rust");
  EXPECT_EQ(call("Sum", Json::array({Json{{"x", 1}, {"y", 2}}})), 3);
  EXPECT_EQ(call("Nothing", Json::array()), nullptr);
  EXPECT_EQ(call("Accept", Json::array()), nullptr);
  EXPECT_EQ(call("Maybe", Json::array({false})), nullptr);
  EXPECT_EQ(call("Maybe", Json::array({true})), "x");
  EXPECT_EQ(call("List", Json::array()), Json::array({1, 2}));

  Json user = call("Someone", Json::array({true}));
  EXPECT_EQ(user["id"], 4);
  EXPECT_EQ(user["username"], "alice");
  EXPECT_FALSE(user.contains("passwordHash"));
  // Searches the whole text, so the hash would be found under any other key too.
  EXPECT_EQ(user.dump().find("secret"), std::string::npos);

  auto refused = r.call("Refuse", Json::array());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "sign in to continue");  // no prefix on an operation's own error
  EXPECT_EQ(r.call("Someone", Json::array({false})).error().message, "not found");
}

// `callText` returns the result as serialized JSON. Bytes that are not UTF-8 come out as U+FFFD
// (ef bf bd), in results and in error messages, and an exception becomes an error naming the
// operation.
TEST(AppRegistry, TextFormIsValidUtf8AndSurvivesThrowingOperations) {
  const Registry r = sample();
  auto bytes = r.callText("Bytes", Json::array());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "\"a\xef\xbf\xbd" "b\"");

  auto bad = r.callText("BadError", Json::array());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "bad \xef\xbf\xbd byte");

  auto thrown = r.callText("Throws", Json::array());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message, "Throws: internal error: boom");

}

// The operations frontend/src/api.js names, from lines of the form
//   export const Name = (...) => call('Name', ...);
std::set<std::string> pageOperations(std::vector<std::string>& problems) {
  std::ifstream in(std::string(MAVOL_SOURCE_DIR) + "/frontend/src/api.js");
  std::set<std::string> names;
  if (!in) {
    problems.push_back("frontend/src/api.js cannot be read");
    return names;
  }
  std::string line;
  while (std::getline(in, line)) {
    const std::string head = "export const ";
    if (!line.starts_with(head)) continue;
    // For `export const Add = (a, b) => call('Add', a, b);` the head is 13 characters and `end` is
    // 16, which leaves "Add".
    const auto end = line.find_first_of(" =", head.size());
    const std::string exported = line.substr(head.size(), end - head.size());
    const auto callAt = line.find("call('");
    if (callAt == std::string::npos) continue;  // not an operation (helpers such as `on`)
    // Skips the six characters of `call('`; the name runs to the next quote.
    const auto nameAt = callAt + 6;
    const std::string called = line.substr(nameAt, line.find('\'', nameAt) - nameAt);
    if (called != exported) problems.push_back(exported + " calls " + called);
    names.insert(called);
  }
  return names;
}

TEST(AppRegistry, PageAndApplicationNameTheSameOperations) {
  std::vector<std::string> problems;
  const std::set<std::string> page = pageOperations(problems);
  // `front()` is evaluated only when the list is not empty, because the message is built on
  // failure alone.
  EXPECT_TRUE(problems.empty()) << problems.front();
  // With an empty set the first loop below would pass without checking anything.
  ASSERT_FALSE(page.empty());

  app::App app;
  const auto registered = app.operations().names();
  const std::set<std::string> bound(registered.begin(), registered.end());
  for (const auto& n : page) EXPECT_TRUE(bound.contains(n)) << n << " is in api.js but not bound";
  for (const auto& n : bound) EXPECT_TRUE(page.contains(n)) << n << " is bound but not in api.js";
}

}  // namespace
}  // namespace mavol::testing
