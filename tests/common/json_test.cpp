/*
 * Pins down the JSON helpers: dumping, parsing with a depth limit, typed field access and list
 * building. Failures come back as values whose exact text is checked, so rewording a message in
 * the helpers means changing these tests too.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace mavol {
namespace {

TEST(Json, DumpReplacesInvalidUtf8) {
  // The literal is split because "\xffb" would be read as one hex escape. The lone 0xff byte is
  // not valid UTF-8 and comes out as U+FFFD, the bytes ef bf bd.
  Json j = {{"name", std::string("a\xff" "b")}};
  EXPECT_EQ(dumpJson(j), "{\"name\":\"a\xef\xbf\xbd" "b\"}");
  EXPECT_EQ(dumpJson(Json::array({1, 2}), 2), "[\n  1,\n  2\n]");
}

TEST(Json, ParseErrorsAreValues) {
  auto bad = parseJson("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid JSON: ")) << bad.error().message;
  // The parser library's own prefix must not reach the user.
  EXPECT_EQ(bad.error().message.find("[json.exception"), std::string::npos);
  EXPECT_FALSE(parseJson(""));
  EXPECT_FALSE(parseJson("[1] trailing"));
  auto good = parseJson(R"({"a":[1,"x"]})");
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)["a"][1], "x");
}

TEST(Json, DepthLimitCountsOnlyStructureOutsideStrings) {
  const auto nested = [](size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  EXPECT_TRUE(parseJson(nested(3, "1"), 3));
  auto deep = parseJson(nested(4, "1"), 3);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "invalid JSON: nested deeper than 3 levels");
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(parseJson(nested(2, R"("[[[[{{\"[[[")"), 2));
  // Five brackets open in total, but at most three at once, so a limit of 3 is enough.
  EXPECT_TRUE(parseJson(R"([{"a":[]},{"b":{}}])", 3));
  // A 100,000-deep value is refused without being walked.
  EXPECT_FALSE(parseJson(nested(100000, ""), 64));
}

TEST(Json, GettersReportTypeErrors) {
  // "big" is 2^64-1, which does not fit an int64_t. "f" is a float with a whole value and is
  // accepted as 2, while 2.5 is refused.
  const Json obj = Json::parse(
      R"({"s":"x","i":42,"neg":-3,"f":2.0,"frac":2.5,"b":true,"big":18446744073709551615,"n":null})");
  EXPECT_EQ(*getString(obj, "s"), "x");
  EXPECT_EQ(*getInt(obj, "i"), 42);
  EXPECT_EQ(*getInt(obj, "neg"), -3);
  EXPECT_EQ(*getInt(obj, "f"), 2);
  EXPECT_EQ(*getNumber(obj, "i"), 42.0);
  EXPECT_EQ(*getNumber(obj, "frac"), 2.5);
  EXPECT_EQ(*getBool(obj, "b"), true);

  // A missing field ("port") and a value that is no object both give the same message as a wrong
  // type.
  struct Case {
    Result<int64_t> got;
    std::string_view msg;
  } intCases[] = {
      {getInt(obj, "s"), "field \"s\" must be a number"},
      {getInt(obj, "port"), "field \"port\" must be a number"},
      {getInt(obj, "frac"), "field \"frac\" must be a whole number"},
      {getInt(obj, "big"), "field \"big\" is out of range"},
      {getInt(obj, "b"), "field \"b\" must be a number"},
      {getInt(Json::array(), "x"), "field \"x\" must be a number"},
  };
  for (const auto& c : intCases) {
    ASSERT_FALSE(c.got) << c.msg;
    EXPECT_EQ(c.got.error().message, c.msg);
  }
  EXPECT_EQ(getString(obj, "n").error().message, "field \"n\" must be a string");
  EXPECT_EQ(getBool(obj, "i").error().message, "field \"i\" must be a boolean");
  EXPECT_EQ(getNumber(obj, "s").error().message, "field \"s\" must be a number");
  EXPECT_EQ(asString(Json(5), "argument 1").error().message, "argument 1 must be a string");
  // Json("true") is a string holding that word, not a parsed boolean, so it is refused.
  EXPECT_EQ(asBool(Json("true"), "argument 2").error().message, "argument 2 must be a boolean");
  EXPECT_EQ(*asInt(Json(-7), "argument 1"), -7);
}

TEST(Json, Lists) {
  std::vector<int> none, some{1, 2};
  auto id = [](int v) { return Json(v); };
  // An empty list becomes null with one helper and [] with the other.
  EXPECT_TRUE(listOrNull(none, id).is_null());
  EXPECT_EQ(dumpJson(listOrEmpty(none, id)), "[]");
  EXPECT_EQ(dumpJson(listOrNull(some, id)), "[1,2]");
}

}  // namespace
}  // namespace mavol
