#pragma once
// Trees on disk for the archive tests: building them, reading them back whole (kind, mode,
// content, link target) to compare before and after, and running the independent readers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "support/temp_dir.hpp"

namespace mavol::testing {

namespace fs = std::filesystem;

inline void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every entry below root, not following links: "d 755", "f 644 <content>", "l <target>".
inline std::map<std::string, std::string> treeState(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) out[rel] = "l " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode)) out[rel] = std::string("d ") + mode;
    else out[rel] = std::string("f ") + mode + " " + readText(it->path());
  }
  return out;
}

// Runs a shell command; its standard output, and the exit status in *status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Data that Deflate neither shrinks to nothing nor leaves alone: random blocks between
// repeating ones, so chunk priming and CRC combination both matter.
inline std::string mixedData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    if (rng() % 2) {
      for (int i = 0; i < 4096 && s.size() < n; ++i) s += static_cast<char>(rng());
    } else {
      const std::string line = "line " + std::to_string(rng() % 100) + " of the world file\n";
      for (int i = 0; i < 200 && s.size() < n; ++i) s += line;
    }
  }
  s.resize(n);
  return s;
}

inline std::string quoteArg(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes a zip with python3's zipfile from a script body that has `z` open for writing.
inline void pythonZip(const std::string& path, const std::string& body) {
  const std::string script = "import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w')\n" + body +
                             "\nz.close()\n";
  int status = 0;
  run("python3 -c " + quoteArg(script) + " " + quoteArg(path), &status);
  ASSERT_EQ(status, 0) << body;
}

}  // namespace mavol::testing
