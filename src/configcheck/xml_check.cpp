// The XML check: expat reads the whole text as a well-formed document. No external entity or DTD
// is loaded, and expat's limits on entity amplification stay on, so an entity bomb is refused.

#include <expat.h>

#include <algorithm>
#include <memory>

#include "configcheck/configcheck.hpp"

namespace mavol::configcheck {

namespace {

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

constexpr size_t kChunk = 1 << 20;

}  // namespace

std::vector<ConfigIssue> checkXML(std::string_view text) {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return {{0, "invalid XML: out of memory", true}};
  XML_Parser p = parser.get();
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  // expat says "no element found" both for a text without elements and for an unclosed root.
  bool sawElement = false;
  XML_SetUserData(p, &sawElement);
  XML_SetStartElementHandler(
      p, [](void* seen, const XML_Char*, const XML_Char**) { *static_cast<bool*>(seen) = true; });

  size_t pos = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    const size_t n = std::min(kChunk, text.size() - pos);
    const bool last = pos + n == text.size();
    status = XML_Parse(p, text.data() + pos, static_cast<int>(n), last);
    pos += n;
    if (last) break;
  } while (status == XML_STATUS_OK);
  if (status == XML_STATUS_OK) return {};

  const XML_Error code = XML_GetErrorCode(p);
  // A text without any element (empty, blanks, comments or only a declaration) holds no
  // configuration to get wrong.
  if (code == XML_ERROR_NO_ELEMENTS && !sawElement) return {};
  const XML_Size line = XML_GetCurrentLineNumber(p);
  const XML_LChar* what = XML_ErrorString(code);
  return {{static_cast<int64_t>(line), std::string("invalid XML: ") + (what ? what : "error"), true}};
}

}  // namespace mavol::configcheck
