# Writes OUT, a C++ unit holding the bytes of IN as mavol::gamesettings::kTableText. Run with cmake -P.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR count "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from game_settings.json by embed.cmake.\n#include <string_view>\nnamespace mavol::gamesettings {\nstatic const unsigned char kBytes[] = {\n${bytes}0};\nextern const std::string_view kTableText(reinterpret_cast<const char*>(kBytes), ${count});\n}  // namespace mavol::gamesettings\n")
