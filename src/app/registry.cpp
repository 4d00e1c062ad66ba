#include "app/registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace mavol::app {

namespace detail {

std::string argumentName(size_t index) { return fmt::format("argument {}", index + 1); }

Error countError(std::string_view op, size_t want, size_t got) {
  return Error(fmt::format("{}: expected {} argument{}, got {}", op, want, want == 1 ? "" : "s",
                           got));
}

}  // namespace detail

void Registry::addHandler(std::string name, Handler h) {
  if (ops_.contains(name)) {
    std::fprintf(stderr, "operation %s is registered twice\n", name.c_str());
    std::abort();
  }
  ops_.emplace(std::move(name), std::move(h));
}

Result<Json> Registry::call(std::string_view name, const Json& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return fail("unknown operation " + quote(name));
  // An operation must not take the process down with it: whatever escapes it becomes its error.
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return fail(std::string(name) + ": internal error: " + e.what());
  } catch (...) {
    return fail(std::string(name) + ": internal error");
  }
}

Result<std::string> Registry::callText(std::string_view name, const Json& args) const {
  Result<Json> r = call(name, args);
  if (!r) return fail(Error(utf8::sanitize(r.error().message), r.error().kind));
  return dumpJson(*r);
}

bool Registry::contains(std::string_view name) const { return ops_.find(name) != ops_.end(); }

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const auto& [name, _] : ops_) out.push_back(name);
  return out;
}

}  // namespace mavol::app
