#include "configcheck/configcheck.hpp"

#include "common/text.hpp"

namespace mavol::configcheck {

Json toJson(const ConfigIssue& issue) {
  return Json{{"line", issue.Line}, {"message", issue.Message}, {"fatal", issue.Fatal}};
}

Json toJson(const std::vector<ConfigIssue>& issues) {
  return listOrNull(issues, [](const ConfigIssue& i) { return toJson(i); });
}

std::string extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  return toLowerAscii(path.substr(dot));
}

std::vector<ConfigIssue> validateConfig(std::string_view path, std::string_view text) {
  const std::string ext = extension(path);
  if (ext == ".ini") return checkKV(text, '=', false);
  // Source-engine cfg files hold "cvar value" lines and no "=" at all; those are not ours to judge.
  if (ext == ".cfg") {
    if (text.find('=') == std::string_view::npos) return {};
    return checkKV(text, '=', false);
  }
  if (ext == ".properties") return checkKV(text, '=', true);
  if (ext == ".xml") return checkXML(text);
  if (ext == ".json") return checkJSON(text);
  return {};
}

}  // namespace mavol::configcheck
