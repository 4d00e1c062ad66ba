#include "common/json.hpp"

#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace mavol {

std::string dumpJson(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    // replace mode does not throw on text; this only guards against allocation failures.
    return "null";
  }
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg.front() == '[') {
      if (auto pos = msg.find("] "); pos != std::string::npos) msg.erase(0, pos + 2);
    }
    return fail("invalid JSON: " + msg);
  }
}

namespace {

bool nestedDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> parseJson(std::string_view text, size_t maxDepth) {
  if (nestedDeeperThan(text, maxDepth))
    return fail("invalid JSON: nested deeper than " + std::to_string(maxDepth) + " levels");
  return parseJson(text);
}

namespace {

Error typeError(std::string_view what, const char* kind) {
  return Error(std::string(what) + " must be " + kind);
}

std::string fieldName(std::string_view key) { return "field " + quote(key); }

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> asString(const Json& v, std::string_view what) {
  if (!v.is_string()) return fail(typeError(what, "a string"));
  return v.get_ref<const std::string&>();
}

Result<int64_t> asInt(const Json& v, std::string_view what) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(std::string(what) + " is out of range");
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // A page may send 3.0 for 3; anything with a fraction is refused.
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return fail(typeError(what, "a whole number"));
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return fail(std::string(what) + " is out of range");
    return static_cast<int64_t>(d);
  }
  return fail(typeError(what, "a number"));
}

Result<double> asNumber(const Json& v, std::string_view what) {
  if (!v.is_number()) return fail(typeError(what, "a number"));
  return v.get<double>();
}

Result<bool> asBool(const Json& v, std::string_view what) {
  if (!v.is_boolean()) return fail(typeError(what, "a boolean"));
  return v.get<bool>();
}

Result<std::string> getString(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return fail(typeError(fieldName(key), "a string"));
  return asString(*m, fieldName(key));
}

Result<int64_t> getInt(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return fail(typeError(fieldName(key), "a number"));
  return asInt(*m, fieldName(key));
}

Result<double> getNumber(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return fail(typeError(fieldName(key), "a number"));
  return asNumber(*m, fieldName(key));
}

Result<bool> getBool(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return fail(typeError(fieldName(key), "a boolean"));
  return asBool(*m, fieldName(key));
}

}  // namespace mavol
