#pragma once
// What a stored value means: the checks on save, truth of a bool, and the launch fragment.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "gamesettings/schema.hpp"

namespace mavol::gamesettings {

// Eight U+2022 bullets: what the page receives in place of a set password.
inline constexpr std::string_view kSecretMask =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// "1", "on", "yes", "true" after trimming, in any case.
bool isTruthy(std::string_view value);

// A value the user sends for the setting of game `slug`, checked before it is stored:
// "invalid value for %q: <reason>" with the setting's label.
Status checkValue(std::string_view slug, const GameSetting& s, std::string_view value);

// Why the value cannot stand as the value of one line of a line-based file ("properties", "cfg",
// "ini", "uetuple"), or "" when it can or the format is not line-based: a line break or NUL starts
// another entry, a trailing backslash (outside a tuple) joins the next line to this one as the game
// reads it, and a double quote ends a cfg value early.
std::string_view lineValueFault(std::string_view format, std::string_view value);

// The command-line fragment of a launch-argument value ("" adds nothing).
std::string renderArgFragment(std::string_view value, const GameSetting& s);

}  // namespace mavol::gamesettings
