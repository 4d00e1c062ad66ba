// The key=value check of INI, cfg and properties files.

#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "configcheck/configcheck.hpp"

namespace mavol::configcheck {

std::vector<ConfigIssue> checkKV(std::string_view text, char sep, bool strict) {
  std::vector<ConfigIssue> issues;
  // (section as written, key as written) -> the line it first appeared on.
  std::map<std::pair<std::string, std::string>, int64_t> seen;
  std::string section;
  int64_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (raw.size() > kMaxLineBytes) break;
    if (raw.ends_with('\r')) raw.remove_suffix(1);

    const std::string_view line = utf8::trim(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';') || line.starts_with("//") ||
        line.starts_with('!'))
      continue;
    if (line.starts_with('[')) {
      section = std::string(line);
      if (!line.ends_with(']'))
        issues.push_back({lineNo, "section header is missing ']'", true});
      continue;
    }
    size_t at = line.find(sep);
    if (at == std::string_view::npos && strict) at = line.find(':');
    if (at == std::string_view::npos || at == 0) {
      issues.push_back({lineNo, "line has no key=value", strict});
      continue;
    }
    std::string key(utf8::trim(line.substr(0, at)));
    auto [it, fresh] = seen.try_emplace({section, key}, lineNo);
    if (!fresh)
      issues.push_back({lineNo,
                        fmt::format("duplicate key {} (also on line {}) — the game will use only one",
                                    quote(key), it->second),
                        false});
  }
  return issues;
}

}  // namespace mavol::configcheck
