#include "gamesettings/configwriters.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/dirs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "gamesettings/values.hpp"

namespace mavol::gamesettings {

namespace {

std::string_view trimmed(std::string_view s) { return trimAscii(s); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The trimmed text before the line's first "=", or nullopt when it has none.
std::optional<std::string_view> keyOf(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trimmed(line.substr(0, eq));
}

bool isHeader(std::string_view line) {
  auto t = trimmed(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

struct Section {
  std::optional<size_t> header;
  size_t end;  // index of the next header, or the line count
};

Section findIniSection(const std::vector<std::string>& lines, std::string_view section) {
  std::string want = "[" + std::string(section) + "]";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!equalFoldAscii(trimmed(lines[i]), want)) continue;
    size_t end = i + 1;
    while (end < lines.size() && !isHeader(lines[end])) ++end;
    return {i, end};
  }
  return {std::nullopt, lines.size()};
}

void appendSection(std::vector<std::string>& lines, std::string_view section, std::string line) {
  if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
  lines.push_back("[" + std::string(section) + "]");
  lines.push_back(std::move(line));
}

// JSON numbers: integral values are carried as integers, so 1.0 comes back as 1.
void normaliseNumbers(Json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) j = static_cast<int64_t>(d);
  } else if (j.is_structured()) {
    for (auto& v : j) normaliseNumbers(v);
  }
}

// Optional minus, digits, optionally a point and more digits: what a number setting accepts.
std::optional<double> plainDecimal(std::string_view t) {
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0, dot = t.find('.');
  if (i == t.size() || dot == i || (dot != std::string_view::npos && dot + 1 == t.size())) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k)
    if (k != dot && (t[k] < '0' || t[k] > '9')) return std::nullopt;
  double d = 0;
  auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (err != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

// The row's type decides the JSON type, so a text setting holding "123" or "true" stays a text.
// nullopt: a blank number, which leaves the member to the game.
Result<std::optional<Json>> jsonValue(std::string_view value, std::string_view type) {
  if (type == "bool") return std::optional<Json>(isTruthy(value));
  if (type != "number") return std::optional<Json>(std::string(value));
  std::string_view t = trimmed(value);
  if (t.empty()) return std::optional<Json>();
  if (auto n = parseInt(t)) return std::optional<Json>(*n);
  auto d = plainDecimal(t);
  if (!d) return fail(fmt::format("{} is not a number", quote(value)));
  Json j = *d;
  normaliseNumbers(j);
  return std::optional<Json>(std::move(j));
}

std::optional<size_t> listIndex(std::string_view name) {
  auto n = parseInt(name);
  if (!n || *n < 0 || name.empty() || name[0] == '+' || name[0] == '-') return std::nullopt;
  return static_cast<size_t>(*n);
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  return split(replaceAll(text, "\r\n", "\n"), "\n");
}

std::string joinLines(const std::vector<std::string>& lines) { return join(lines, "\n"); }

void upsertProperties(std::vector<std::string>& lines, std::string_view key, std::string_view value) {
  std::string line = fmt::format("{}={}", key, value);
  for (auto& l : lines) {
    auto t = trimmed(l);
    if (t.empty() || t[0] == '#') continue;
    if (keyOf(l) == key) {
      l = std::move(line);
      return;
    }
  }
  lines.push_back(std::move(line));
}

void upsertSourceCfg(std::vector<std::string>& lines, std::string_view cvar, std::string_view value) {
  std::string line = fmt::format("{} \"{}\"", cvar, value);
  for (auto& l : lines) {
    auto t = trimmed(l);
    if (t.empty() || startsWith(t, "//")) continue;
    if (t.substr(0, t.find_first_of(" \t\v\f\r")) == cvar) {
      l = std::move(line);
      return;
    }
  }
  lines.push_back(std::move(line));
}

void upsertIni(std::vector<std::string>& lines, std::string_view path, std::string_view value) {
  size_t slash = path.rfind('/');
  std::string_view section, key = path;
  if (slash != std::string_view::npos) {
    section = path.substr(0, slash);
    key = path.substr(slash + 1);
  }
  std::string line = fmt::format("{}={}", key, value);
  size_t begin = 0, end = lines.size();
  if (!section.empty()) {
    Section s = findIniSection(lines, section);
    if (!s.header) return appendSection(lines, section, std::move(line));
    begin = *s.header + 1;
    end = s.end;
  }
  for (size_t i = begin; i < end; ++i) {
    auto t = trimmed(lines[i]);
    if (t.empty() || t[0] == ';') continue;
    if (keyOf(lines[i]) == key) {
      lines[i] = std::move(line);
      return;
    }
  }
  lines.insert(lines.begin() + static_cast<ptrdiff_t>(end), std::move(line));
}

std::string ueTupleValue(std::string_view value, std::string_view type) {
  if (type == "bool") return isTruthy(value) ? "True" : "False";
  // The game reads a quoted tuple string with backslash escapes, so each backslash is doubled to
  // stand for itself. Quotes are dropped, not escaped, as the game's own files have them.
  if (type == "text" || type == "password")
    return "\"" + replaceAll(replaceAll(value, "\"", ""), "\\", "\\\\") + "\"";
  return std::string(value);
}

namespace {

// The pairs, and whether a string was left open at the end. With escapes a backslash inside a
// string takes the next byte as it is, as the game reads it: an escaped quote does not end it.
std::pair<std::vector<std::string>, bool> scanTuplePairs(std::string_view body, bool escapes) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false, escaped = false;
  int depth = 0;
  auto finish = [&] {
    auto t = trimmed(cur);
    if (!t.empty()) parts.emplace_back(t);
    cur.clear();
  };
  // Every byte that matters is ASCII, and no byte of a multi-byte sequence is ASCII, so walking
  // bytes keeps UTF-8 sequences whole.
  for (char c : body) {
    if (quoted) {
      if (escaped) escaped = false;
      else if (escapes && c == '\\') escaped = true;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && c == ',') {
      finish();
      continue;
    }
    cur += c;
  }
  finish();
  return {std::move(parts), quoted};
}

}  // namespace

std::vector<std::string> splitTuplePairs(std::string_view body) {
  auto [parts, open] = scanTuplePairs(body, true);
  // A string that never ends was written before backslashes were escaped, ending in one: split
  // as it was written, so that the next write of that value mends the line.
  if (open) parts = scanTuplePairs(body, false).first;
  return parts;
}

std::optional<std::string> tupleValue(std::string_view body, std::string_view key) {
  for (const auto& pair : splitTuplePairs(body)) {
    if (keyOf(pair) != key) continue;
    std::string_view v = trimmed(std::string_view(pair).substr(pair.find('=') + 1));
    if (v.empty() || v[0] != '"') return std::string(v);
    std::string out;
    for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::nullopt;
}

Status upsertUETuple(std::vector<std::string>& lines, std::string_view path, std::string_view value,
                     std::string_view type) {
  std::vector<std::string> parts = split(path, "/");
  if (parts.size() < 3) return fail(fmt::format("uetuple path {} needs Section/TupleKey/InnerKey", quote(path)));
  std::string inner = parts.back();
  std::string tuple = parts[parts.size() - 2];
  parts.resize(parts.size() - 2);
  std::string section = join(parts, "/");
  std::string pair = inner + "=" + ueTupleValue(value, type);
  Section s = findIniSection(lines, section);
  if (!s.header) {
    appendSection(lines, section, tuple + "=(" + pair + ")");
    return ok();
  }
  std::string open = tuple + "=(";
  for (size_t i = *s.header + 1; i < s.end; ++i) {
    auto t = trimmed(lines[i]);
    if (!startsWith(t, open) || t.back() != ')' || t.size() < open.size() + 1) continue;
    auto pairs = splitTuplePairs(t.substr(open.size(), t.size() - open.size() - 1));
    bool replaced = false;
    for (auto& p : pairs) {
      if (keyOf(p).value_or(trimmed(p)) == inner) {
        p = pair;
        replaced = true;
        break;
      }
    }
    if (!replaced) pairs.push_back(pair);
    lines[i] = open + join(pairs, ",") + ")";
    return ok();
  }
  lines.insert(lines.begin() + static_cast<ptrdiff_t>(s.end), open + pair + ")");
  return ok();
}

std::string xmlEscape(std::string_view v) {
  std::string out = replaceAll(v, "&", "&amp;");
  out = replaceAll(out, "<", "&lt;");
  out = replaceAll(out, ">", "&gt;");
  return replaceAll(out, "\"", "&quot;");
}

Result<std::string> upsertXMLProperty(const std::optional<std::string>& text, std::string_view name,
                                      std::string_view property, std::string_view value) {
  if (!text) return fail(fmt::format("{} not found \u2014 install the server files first", name));
  const std::string esc = xmlEscape(value);
  const std::string& in = *text;
  const std::string nameAttr = fmt::format("name=\"{}\"", property);
  auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  size_t copied = 0, found = 0;
  for (size_t at = in.find("<property"); at != std::string::npos; at = in.find("<property", at + 1)) {
    size_t i = at + 9, ws = i;
    while (i < in.size() && isWs(in[i])) ++i;
    if (i == ws || in.compare(i, nameAttr.size(), nameAttr) != 0) continue;
    i += nameAttr.size();
    ws = i;
    while (i < in.size() && isWs(in[i])) ++i;
    if (i == ws || in.compare(i, 7, "value=\"") != 0) continue;
    i += 7;
    size_t close = in.find('"', i);
    if (close == std::string::npos) continue;
    out.append(in, copied, i - copied);
    out += esc;
    copied = close;
    ++found;
  }
  if (found > 0) return out.append(in, copied);
  std::string line = fmt::format("\t<property name=\"{}\" value=\"{}\"/>\n", property, esc);
  size_t end = in.rfind("</ServerSettings>");
  if (end == std::string::npos) return in + "\n" + line;
  return in.substr(0, end) + line + in.substr(end);
}

Result<std::string> upsertJSON(const std::optional<std::string>& text, const std::vector<std::string>& names,
                               std::string_view value, std::string_view type) {
  Json root = Json::object();
  if (text) {
    auto doc = parseJson(*text, 256);
    if (!doc || !doc->is_object()) return fail("the file is not a JSON object; it was left as it was");
    root = std::move(*doc);
    normaliseNumbers(root);
  }
  if (names.empty()) return fail("empty JSON path");
  auto set = jsonValue(value, type);
  if (!set) return fail(set.error());
  Json* at = &root;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    const bool last = i + 1 == names.size();
    Json* next = nullptr;
    if (at->is_object()) {
      if (last) {
        if (*set) (*at)[n] = std::move(**set);
        else at->erase(n);
        break;
      }
      auto it = at->find(n);
      if (it == at->end()) it = at->emplace(n, Json::object()).first;
      next = &*it;
    } else if (at->is_array()) {
      auto idx = listIndex(n);
      if (!idx || *idx >= at->size())
        return fail(fmt::format("JSON path {} names no entry of its list", quote(join(names, "."))));
      if (last) {
        if (*set) (*at)[*idx] = std::move(**set);
        break;
      }
      next = &(*at)[*idx];
    }
    if (!next || !(next->is_object() || next->is_array()))
      return fail(fmt::format("JSON path {} meets a member that is neither an object nor a list",
                              quote(join(names, "."))));
    at = next;
  }
  std::string out = dumpJson(root, 2);
  out = replaceAll(out, "<", "\\u003c");
  out = replaceAll(out, ">", "\\u003e");
  return replaceAll(out, "&", "\\u0026");
}

Result<ConfigFiles::Doc*> ConfigFiles::load(const std::string& file) {
  if (auto it = docs_.find(file); it != docs_.end()) return &it->second;
  auto text = files::readBeneath(root_, file);
  if (!text) return fail(text.error());
  order_.push_back(file);
  return &docs_.emplace(file, Doc{std::move(*text), false}).first->second;
}

Result<bool> ConfigFiles::exists(const std::string& file) {
  auto doc = load(file);
  if (!doc) return fail(doc.error());
  return (*doc)->text.has_value();
}

Status ConfigFiles::writeConfigValue(const std::string& file, std::string_view format, std::string_view path,
                                     std::string_view value, std::string_view type) {
  static constexpr std::string_view kFormats[] = {"cfg", "ini", "xml", "json", "properties", "uetuple"};
  if (std::find(std::begin(kFormats), std::end(kFormats), format) == std::end(kFormats))
    return fail(fmt::format("config format {} not supported", quote(format)));
  if (auto why = lineValueFault(format, value); !why.empty()) return fail(fmt::format("the value {}", why));
  auto loaded = load(file);
  if (!loaded) return fail(loaded.error());
  Doc& doc = **loaded;
  if (format == "xml") {
    auto out = upsertXMLProperty(doc.text, file.substr(file.rfind('/') + 1), path, value);
    if (!out) return fail(out.error());
    doc.text = std::move(*out);
  } else if (format == "json") {
    auto out = upsertJSON(doc.text, split(path, "."), value, type);
    if (!out) return fail(out.error());
    doc.text = std::move(*out);
  } else {
    std::vector<std::string> lines = doc.text ? splitLines(*doc.text) : std::vector<std::string>{};
    if (format == "properties") upsertProperties(lines, path, value);
    else if (format == "cfg") upsertSourceCfg(lines, path, value);
    else if (format == "ini") upsertIni(lines, path, value);
    else if (auto st = upsertUETuple(lines, path, value, type); !st) return st;
    doc.text = joinLines(lines);
  }
  doc.dirty = true;
  return ok();
}

Status ConfigFiles::apply(const GameSetting& s, std::string_view value) {
  const auto& a = s.Apply;
  if (s.WholeFile) {
    auto loaded = load(a.File);
    if (!loaded) return fail(loaded.error());
    (*loaded)->text = std::string(value);
    (*loaded)->dirty = true;
    return ok();
  }
  if (a.Format == "json" && !s.JsonPath.empty()) {
    auto loaded = load(a.File);
    if (!loaded) return fail(loaded.error());
    auto out = upsertJSON((*loaded)->text, s.JsonPath, value, s.Type);
    if (!out) return fail(out.error());
    (*loaded)->text = std::move(*out);
    (*loaded)->dirty = true;
    return ok();
  }
  return writeConfigValue(a.File, a.Format, a.Path, value, s.Type);
}

Status ConfigFiles::flush(std::string* failed) {
  for (const auto& file : order_) {
    Doc& d = docs_.at(file);
    if (!d.dirty) continue;
    if (auto st = files::writeBeneath(root_, file, *d.text); !st) {
      if (failed) *failed = file;
      return st;
    }
    d.dirty = false;
  }
  return ok();
}

}  // namespace mavol::gamesettings
