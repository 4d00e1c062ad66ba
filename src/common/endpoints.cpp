#include "common/endpoints.hpp"

#include <cstdlib>

#include "common/http.hpp"
#include "common/text.hpp"

namespace mavol::endpoints {

std::string base(std::string_view name, std::string_view builtIn) {
  std::string chosen(builtIn);
  bool named = false;
  if (const char* env = std::getenv("MAVOL_TEST_ENDPOINTS")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = trimAscii(item.substr(0, eq));
      const bool exact = key == name;
      // "*" stands for every service the list does not name, so a test run can keep the
      // program from reaching any service it did not mean to use.
      if (!exact && (key != "*" || named)) continue;
      std::string_view value = trimAscii(item.substr(eq + 1));
      if (!http::isLoopbackUrl(value)) continue;
      chosen = std::string(value);
      named = exact;
    }
  }
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

std::string caFileFor(std::string_view url) {
  const char* ca = std::getenv("MAVOL_TEST_CA");
  if (!ca || !*ca || !http::isLoopbackUrl(url)) return "";
  return ca;
}

}  // namespace mavol::endpoints
