/*
 * Finds build ids in Valve's quoted key-value text by searching rather than parsing it, and keeps
 * a version marker file in a folder. ParseAppInfoBuildID narrows the text to one branch and leaves
 * the extraction to firstBuildID.
 */
#include "autoupdate/version.hpp"

#include <re2/re2.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace mavol::autoupdate {

std::string firstBuildID(std::string_view text) {
  static const RE2 pattern(R"re("buildid"\s+"(\d+)")re");
  std::string id;
  if (!RE2::PartialMatch(text, pattern, &id)) return "";
  return id;
}

std::string ParseAppInfoBuildID(std::string_view text, std::string_view branch) {
  std::string_view name = utf8::trim(branch);
  if (name.empty()) name = "public";
  size_t at = text.find("\"branches\"");
  if (at == std::string_view::npos) return "";
  // Starts after "branches" so that an equal key earlier in the text is passed over; the quotes
  // keep "beta" from matching "beta2".
  at = text.find("\"" + std::string(name) + "\"", at);
  if (at == std::string_view::npos) return "";
  std::string_view block = text.substr(at);
  if (size_t open = block.find('{'); open != std::string_view::npos) {
    // Cutting at the matching brace keeps a branch without a build id from being given the next
    // branch's.
    int depth = 0;
    for (size_t i = open; i < block.size(); ++i) {
      if (block[i] == '{') ++depth;
      else if (block[i] == '}' && --depth == 0) {
        block = block.substr(open, i - open + 1);
        break;
      }
    }
    // Unbalanced braces keep the text from the branch name to the end.
  }
  return firstBuildID(block);
}

std::string ReadMarker(const std::string& folder) {
  auto read = files::readRegular(paths::join(folder, kMarkerFile), 1 << 20);
  if (read.status != files::ReadStatus::Ok) return "";
  return std::string(utf8::trim(read.text));
}

Status WriteMarker(const std::string& folder, std::string_view version) {
  std::string content(utf8::trim(version));
  content += '\n';
  return files::writeAtomic(paths::join(folder, kMarkerFile), content, 0644);
}

}  // namespace mavol::autoupdate
