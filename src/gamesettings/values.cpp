/*
 * Checks a value before it is stored and turns a stored one into launch arguments. checkValue
 * tests control characters first, then the limits of the target file through lineValueFault, then
 * the setting's type and last the launch-argument rules, and reports the first failure.
 * renderArgFragment repeats none of these checks, so it relies on the value having passed
 * checkValue. Nothing here keeps state between calls.
 */
#include "gamesettings/values.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace mavol::gamesettings {

namespace {

constexpr std::string_view kNoLineBreaks = "must not contain line breaks or control characters";
constexpr std::string_view kNoQuotes = "must not contain double quotes";

// Accepts an optional minus, digits and an optional fraction with digits on both sides of the
// point: "-5" and "1.50" pass, while "5.", ".5", "+5" and "1e3" don't. Blank passes, as it means
// the setting has no value.
bool isNumber(std::string_view v) {
  if (v.empty()) return true;
  size_t i = v[0] == '-' ? 1 : 0;
  size_t digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (i == v.size()) return true;
  if (v[i] != '.') return false;
  size_t frac = 0;
  for (++i; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) ++frac;
  return frac > 0 && i == v.size();
}

// Takes the four words isTruthy counts as true, their opposites, and blank, which isTruthy reads
// as false.
bool isBoolText(std::string_view v) {
  std::string t = toLowerAscii(trimAscii(v));
  return t.empty() || t == "true" || t == "false" || t == "1" || t == "0" || t == "on" || t == "off" ||
         t == "yes" || t == "no";
}

// The bytes are read as unsigned so that UTF-8 bytes from 0x80 up don't turn negative and count as
// control characters. A tab is refused even when line breaks are allowed.
bool hasControl(std::string_view v, bool linesAllowed) {
  for (unsigned char c : v) {
    if (linesAllowed && (c == '\n' || c == '\r')) continue;
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The games that read the map and its ?Key=Value options as one command-line word.
bool urlWordGame(std::string_view slug) { return slug == "ark-survival-evolved" || slug == "killing-floor-2"; }

}  // namespace

bool isTruthy(std::string_view value) {
  std::string t = toLowerAscii(trimAscii(value));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// For a value of blanks alone, find_last_not_of returns npos and adding 1 wraps to 0, so the
// backslash test sees an empty string.
std::string_view lineValueFault(std::string_view format, std::string_view value) {
  if (format != "properties" && format != "cfg" && format != "ini" && format != "uetuple") return "";
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return kNoLineBreaks;
  // Some readers drop trailing blanks before they look for the continuation mark. A tuple value
  // never ends its line, and its quoted strings have their backslashes escaped.
  if (format != "uetuple" && value.substr(0, value.find_last_not_of(" \t") + 1).ends_with('\\'))
    return "must not end with a backslash";
  if (format == "cfg" && value.find('"') != std::string_view::npos) return kNoQuotes;
  return "";
}

Status checkValue(std::string_view slug, const GameSetting& s, std::string_view value) {
  auto refuse = [&](std::string_view why) {
    return fail(fmt::format("invalid value for {}: {}", quote(s.Label), why));
  };
  if (hasControl(value, s.WholeFile)) return refuse(kNoLineBreaks);
  if (s.Apply.Kind == "configfile" && !s.WholeFile)
    if (auto why = lineValueFault(s.Apply.Format, value); !why.empty()) return refuse(why);
  if (s.Type == "number" && !isNumber(value)) return refuse("must be a number");
  if (s.Type == "select") {
    bool found = false;
    for (const auto& o : s.Options) found = found || o.Value == value;
    if (!found) return refuse("must be one of its choices");
  }
  if (s.Type == "bool" && !isBoolText(value)) return refuse("must be true or false");
  // Bool and select are left out because their text comes from the table: the fragments for a
  // bool, a listed choice for a select.
  const bool argValue = s.Apply.Kind == "launcharg" && s.Type != "bool" && s.Type != "select";
  if (argValue && value.find('"') != std::string_view::npos) return refuse(kNoQuotes);
  if (argValue) {
    // A blank splits the fragment into words unless the value sits inside quotes.
    if (s.Apply.ArgFormat.find("\"%s\"") == std::string::npos && value.find_first_of(" \t") != std::string_view::npos)
      return refuse("must not contain spaces");
    // In these games "?" starts the next option, so a name such as "A?B" would end at A and B
    // would be read as an option.
    if (urlWordGame(slug) && value.find('?') != std::string_view::npos) return refuse("must not contain a question mark");
  }
  return ok();
}

// With "-port=%s" and 7777 the marker is at 6, so the result is "-port=", the value, then what
// follows position 8. Only the first marker is replaced. A blank value drops the whole fragment,
// flag included, but any other value goes in untrimmed.
std::string renderArgFragment(std::string_view value, const GameSetting& s) {
  if (s.Type == "bool") return isTruthy(value) ? s.Apply.ArgFormat : s.Apply.OffArg;
  if (trimAscii(value).empty()) return "";
  const std::string& f = s.Apply.ArgFormat;
  size_t at = f.find("%s");
  if (at == std::string::npos) return f;
  return f.substr(0, at) + std::string(value) + f.substr(at + 2);
}

}  // namespace mavol::gamesettings
