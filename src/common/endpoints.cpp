#include "common/endpoints.hpp"

#include <cstdlib>

#include "common/http.hpp"
#include "common/text.hpp"

namespace mavol::endpoints {

std::string base(std::string_view name, std::string_view builtIn) {
  std::string chosen(builtIn);
  if (const char* env = std::getenv("MAVOL_TEST_ENDPOINTS")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos || trimAscii(item.substr(0, eq)) != name) continue;
      std::string_view value = trimAscii(item.substr(eq + 1));
      if (http::isLoopbackUrl(value)) chosen = std::string(value);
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
