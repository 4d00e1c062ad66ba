// Moves a folder as an import's move does: `import_move_program [--copy] SOURCE TARGET [--list]`,
// the records of its source's removal in "records" beside the source.
// --copy makes the rename fail as across file systems; --list prints the target afterwards, one
// entry a line ("rel dir", "rel file <size>", "rel link <target>"), in sorted order.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "importer/transfer.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  bool copy = false, list = false;
  std::string paths[2];
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--copy") copy = true;
    else if (a == "--list") list = true;
    else if (n < 2) paths[n++] = a;
  }
  if (n != 2) return 64;
  mavol::importer::TransferHooks hooks;
  if (copy)
    hooks.rename = [](const char*, const char*) {
      errno = EXDEV;
      return -1;
    };
  auto plan = mavol::importer::planCopy(paths[0], true);
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().message.c_str());
    return 1;
  }
  auto t = mavol::importer::transferFolder(paths[0], paths[1], true, hooks);
  if (!t) {
    std::fprintf(stderr, "%s\n", t.error().message.c_str());
    return 1;
  }
  if (!t->renamed) {
    mavol::files::SetAsides records(fs::path(paths[0]).parent_path() / "records");
    std::optional<mavol::Error> left;
    auto r = mavol::importer::removeMovedSource(records, 1, paths[0], *plan, [] { return mavol::ok(); }, left);
    if (!r || left) {
      std::fprintf(stderr, "%s\n", (r ? *left : r.error()).message.c_str());
      return 1;
    }
  }
  if (list) {
    std::set<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(paths[1])) {
      const std::string rel = fs::relative(e.path(), paths[1]).string();
      if (e.is_symlink()) lines.insert(rel + " link " + fs::read_symlink(e.path()).string());
      else if (e.is_directory()) lines.insert(rel + " dir");
      else if (e.is_regular_file()) lines.insert(rel + " file " + std::to_string(e.file_size()));
      else lines.insert(rel + " other");
    }
    for (const auto& l : lines) std::printf("%s\n", l.c_str());
  }
  return 0;
}
