// The config checks as one table: path and text in, the issues out, each written
// "<line><! fatal | ~ warning><message>" and joined with " | ".

#include "configcheck/configcheck.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mavol::configcheck {
namespace {

std::string render(const std::vector<ConfigIssue>& issues) {
  std::string out;
  for (const auto& i : issues) {
    if (!out.empty()) out += " | ";
    out += std::to_string(i.Line) + (i.Fatal ? "!" : "~") + i.Message;
  }
  return out;
}

std::string dup(const char* key, int first) {
  return std::string("duplicate key \"") + key + "\" (also on line " + std::to_string(first) +
         ") — the game will use only one";
}

const std::string kBomb = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [
 <!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
 <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
 <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
 <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
 <!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
 <!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">
 <!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">
 <!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">
]>
<lolz>&h;</lolz>
)";

TEST(ValidateConfig, Table) {
  const std::string longLine(5 * 1024 * 1024, 'a');
  struct Case {
    std::string path, text, want;
  } cases[] = {
      // Section headers.
      {"server.ini", "[General\nport=1\n", "1!section header is missing ']'"},
      {"SERVER.INI", "[General\n", "1!section header is missing ']'"},
      {"s.ini", "[a\nk=1\nk=2\n", "1!section header is missing ']' | 3~" + dup("k", 2)},
      // Duplicates: per section as written; every repeat points at the first.
      {"s.ini", "[s]\nk=1\nk = 2\nk=3\n", "3~" + dup("k", 2) + " | 4~" + dup("k", 2)},
      {"s.ini", "[a]\nk=1\n[b]\nk=2\n", ""},
      {"s.ini", "[S]\nk=1\n[s]\nk=2\n", ""},
      {"s.ini", "k=1\n# k=2\n; k=2\n// k=2\n! k=2\n\n  k=3", "7~" + dup("k", 1)},
      {"s.ini", "[s]\r\nk=1\r\n\r\nk=2\r\n[t\r\n", "4~" + dup("k", 2) + " | 5!section header is missing ']'"},
      // Lines without a key.
      {"s.ini", "word\n", "1~line has no key=value"},
      {"s.ini", "=value\n", "1~line has no key=value"},
      {"s.properties", "key: value\nother=1\nx=a:b\n", ""},
      {"s.properties", "word\n", "1!line has no key=value"},
      {"s.properties", ":value\n", "1!line has no key=value"},
      // cfg: judged only when it holds "=" somewhere.
      {"server.cfg", "hostname \"My server\"\nsv_cheats 0\n", ""},
      {"server.cfg", "sv_cheats 0\nmaxplayers=8\nsv_lan 1\n",
       "1~line has no key=value | 3~line has no key=value"},
      // What is not checked.
      {"notes.txt", "[x\n", ""},
      {"conf.d/server", "[x\n", ""},
      {"Makefile", "[x\n", ""},
      // A line over 4 MiB ends the check with what it found.
      {"s.ini", "[x\n" + longLine + "\n[y\n", "1!section header is missing ']'"},
      // JSON.
      {"a.json", "{\"a\": [1, 2]}\n", ""},
      {"a.json", "42", ""},
      {"a.json", " \n\t", "0!file is empty"},
      {"a.json", "{\"a\":1}\n{\"b\":2}\n", "2!unexpected content after the JSON value"},
      {"a.json", "[1]\n\n  x", "3!unexpected content after the JSON value"},
      {"a.json", "{\n  \"a\": 1,\n}\n",
       "3!invalid JSON: parse error at line 3, column 1: syntax error while parsing object key - "
       "unexpected '}'; expected string literal"},
      {"a.json", "{\n\"a\": \"x\" // note\n}",
       "2!invalid JSON: parse error at line 2, column 10: syntax error while parsing object - "
       "invalid literal; last read: '\"x\" /'; expected '}'"},
      // XML.
      {"a.xml", "<a>\n  <b>\n  </c>\n</a>\n", "3!invalid XML: mismatched tag"},
      {"a.xml", "", ""},
      {"a.xml", "<?xml version=\"1.0\"?>\n<!-- nothing yet -->\n", ""},
      {"a.xml", "<a>\n<b/>\n", "3!invalid XML: no element found"},
      {"a.xml", "<a/>\n<b/>\n", "2!invalid XML: junk after document element"},
      {"a.xml", "<a>&nope;</a>", "1!invalid XML: undefined entity"},
      {"a.xml", kBomb,
       "12!invalid XML: limit on input amplification factor (from DTD and entities) breached"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(validateConfig(c.path, c.text)), c.want)
        << c.path << ": " << c.text.substr(0, 80);
}

TEST(ValidateConfig, NoIssuesIsNull) {
  EXPECT_TRUE(toJson(validateConfig("a.ini", "k=1\n")).is_null());
  EXPECT_EQ(toJson(validateConfig("a.ini", "k\n")),
            Json::parse(R"([{"line":1,"message":"line has no key=value","fatal":false}])"));
}

}  // namespace
}  // namespace mavol::configcheck
