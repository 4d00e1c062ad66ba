/*
 * Checks path handling at two levels. The first tests treat paths as text: cleaning, joining,
 * splitting and confining without touching the disk, apart from the working directory. The fixture
 * then builds a real tree with links that stay inside, leave or loop, and compares openBeneath,
 * which returns a descriptor, with resolveInside, which returns a path.
 */
#include "common/paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace mavol::paths {
namespace {

namespace fs = std::filesystem;
using mavol::testing::TempDir;

// A ".." removes the name before it. It is dropped at the root and kept when a relative path has
// nothing left to remove: "abc/def/../../.." uses up both names and ends as "..". Three dots are
// an ordinary name.
TEST(Paths, CleanAsGo) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},          {".", "."},           {"./", "."},         {"/", "/"},
      {"//", "/"},        {"a/b/../c", "a/c"},  {"/../a", "/a"},     {"../../a", "../../a"},
      {"a/../..", ".."},  {"//a//b/", "/a/b"},  {"a/./b/.", "a/b"},  {"abc/def/../../..", ".."},
      {"/abc/../../x", "/x"}, {"...", "..."},   {"a/...b/..", "a"},  {"../a/../../b", "../../b"},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(Paths, JoinBaseDir) {
  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("a", ""), "a");
  // Nothing to join gives an empty string, whereas clean("") gives ".".
  EXPECT_EQ(join("", ""), "");
  EXPECT_EQ(join("/a", "../b"), "/b");
  // A leading slash in a later part does not restart the path at the root.
  EXPECT_EQ(join("a", "/b"), "a/b");
  EXPECT_EQ(join("/data/", "servers", "12-x/"), "/data/servers/12-x");
  EXPECT_EQ(join("", "b", ""), "b");

  // The two functions treat a trailing slash differently: for "a/b/" the base skips it and is "b",
  // while the directory is everything before the last slash, "a/b".
  struct Case {
    std::string_view in, base, dir;
  } cases[] = {
      {"", ".", "."},     {"/", "/", "/"},         {"a", "a", "."},   {"/a", "a", "/"},
      {"a/b/", "b", "a/b"}, {"/a/b", "b", "/a"},   {"a//b", "b", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
  }
}

TEST(Paths, StrictlyInside) {
  EXPECT_TRUE(isStrictlyInside("/a", "/a/b"));
  EXPECT_TRUE(isStrictlyInside("/a/", "/a/b/../c"));
  EXPECT_TRUE(isStrictlyInside("/", "/x"));
  EXPECT_FALSE(isStrictlyInside("/a", "/a"));
  EXPECT_FALSE(isStrictlyInside("/a", "/a/"));
  // A shared text prefix is not enough; the match has to end at a slash.
  EXPECT_FALSE(isStrictlyInside("/a", "/ab"));
  // Both sides are cleaned first: "/a/b/../.." becomes "/", which lies above "/a".
  EXPECT_FALSE(isStrictlyInside("/a", "/a/b/../.."));
  EXPECT_FALSE(isStrictlyInside("/a/b", "/a"));
  EXPECT_FALSE(isStrictlyInside("/", "/"));
}

TEST(Paths, AbsoluteUsesWorkingDirectory) {
  auto a = absolute("x/../y");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (fs::current_path() / "y").string());
  EXPECT_EQ(*absolute("/a/./b/"), "/a/b");
}

TEST(Paths, ConfineIsLexical) {
  // Only the text is examined, so "/r" need not exist and links are not noticed.
  EXPECT_EQ(*confine("/r", "a/b"), "/r/a/b");
  EXPECT_EQ(*confine("/r/", ""), "/r");
  EXPECT_EQ(*confine("/r", "."), "/r");
  EXPECT_EQ(*confine("/r", "a/../b"), "/r/b");
  EXPECT_EQ(*confine("/r", "a/.."), "/r");
  // The NUL case passes its length explicitly; without it the view would end at the NUL and hold
  // just "a". The message shows the byte as \x00.
  struct Bad {
    std::string_view rel, msg;
  } bad[] = {
      {"/etc/passwd", "path \"/etc/passwd\" is absolute"},
      {"..", "path \"..\" leaves its folder"},
      {"../x", "path \"../x\" leaves its folder"},
      {"a/../../x", "path \"a/../../x\" leaves its folder"},
      {std::string_view("a\0b", 3), "path \"a\\x00b\" holds a NUL byte"},
  };
  for (const auto& c : bad) {
    auto r = confine("/r", c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().message, c.msg);
  }
}

// root/: f, d/g, in -> d/g, up -> d/.. (the root itself), out -> <outside>, abs-in -> <root>/d,
// dangling-out -> <outside>/nothing/here; outside/: secret
class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp / "root";
    outside = tmp / "outside";
    fs::create_directories(root + "/d");
    fs::create_directories(outside);
    std::ofstream(root + "/f") << "f";
    std::ofstream(root + "/d/g") << "g";
    std::ofstream(outside + "/secret") << "secret";
    fs::create_symlink("d/g", root + "/in");
    fs::create_symlink("d/..", root + "/up");
    fs::create_symlink(outside, root + "/out");
    fs::create_symlink(root + "/d", root + "/abs-in");
    fs::create_symlink("../outside/nothing/here", root + "/dangling-out");
    // A relative target starts from the link's own folder: from root/d, two steps up lead to the
    // parent of root and then into outside.
    fs::create_symlink("../../outside", root + "/d/deep-out");
    fs::create_symlink("../root/d", root + "/round-trip");  // leaves and comes back
  }
  TempDir tmp;
  std::string root, outside;
};

TEST_F(Confinement, OpenBeneath) {
  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  // "up/f" passes a link that climbs back to the root without leaving it, and the empty path opens
  // the root itself.
  for (std::string_view good : {"f", "d/g", "d/../f", "in", "up/f", ""}) {
    auto fd = openBeneath(rootFd, good, O_RDONLY);
    ASSERT_TRUE(fd) << good << ": " << fd.error().message;
    // The flag is set on the new descriptor although the caller passed only O_RDONLY.
    EXPECT_NE(fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(*fd);
  }
  // A folder opened with O_DIRECTORY (which shares bits with O_TMPFILE) and a default mode.
  auto dir = openBeneath(rootFd, "d", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir) << dir.error().message;
  ::close(*dir);
  // The kernel refuses an absolute link target even when it points back inside.
  EXPECT_FALSE(openBeneath(rootFd, "abs-in/g", O_RDONLY));
  for (std::string_view bad : {"/etc/passwd", "../outside/secret", "out/secret", "d/deep-out/secret",
                               "dangling-out"}) {
    auto fd = openBeneath(rootFd, bad, O_RDONLY);
    ASSERT_FALSE(fd) << bad;
    // "dangling-out" points at nothing, yet the error is the one for leaving the folder, not for a
    // missing file.
    EXPECT_EQ(fd.error().message, "path \"" + std::string(bad) + "\" leaves its folder");
  }
  auto created = openBeneath(rootFd, "d/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created) << created.error().message;
  ::close(*created);
  EXPECT_TRUE(fs::exists(root + "/d/new"));
  auto missing = openBeneath(rootFd, "nope", O_RDONLY);
  ASSERT_FALSE(missing);
  // A missing file inside the folder keeps its own error kind, so callers can tell it from a
  // refusal.
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  ::close(rootFd);
}

TEST_F(Confinement, ResolveInside) {
  // These paths are judged by where they end, so "abs-in/g" and "round-trip/g" pass here, although
  // openBeneath refuses the absolute link. "new/file" shows that the target need not exist yet.
  struct Good {
    std::string_view rel;
  } good[] = {{"f"}, {"d/g"}, {"in"}, {"up/f"}, {"abs-in/g"}, {"new/file"}, {""}, {"round-trip/g"},
              {"d/../f"}};
  for (const auto& c : good) {
    auto r = resolveInside(root, c.rel);
    ASSERT_TRUE(r) << c.rel << ": " << r.error().message;
    // The result is the joined path with its links unresolved: "in" gives root/in, not root/d/g.
    EXPECT_EQ(*r, *confine(root, c.rel));
  }
  // "out/new-file" does not exist, but the link before it already leads outside, so it is refused
  // as well.
  for (std::string_view bad : {"out", "out/secret", "out/new-file", "dangling-out",
                               "d/deep-out/secret", "../outside/secret", "/etc/passwd"}) {
    auto r = resolveInside(root, bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(resolveInside(root, "out/secret").error().message, "path \"out/secret\" leaves its folder");
}

TEST_F(Confinement, ResolveInsideFollowsARootGivenThroughASymlink) {
  // The root may itself be a link; what counts as inside is measured from the folder it leads to.
  fs::create_symlink(root, tmp / "root-link");
  EXPECT_TRUE(resolveInside(tmp / "root-link", "in"));
  EXPECT_FALSE(resolveInside(tmp / "root-link", "out/secret"));
}

TEST_F(Confinement, ResolveInsideStopsLinkLoops) {
  // Each link names the other, so following them never ends. The lookup has to give up with an
  // error instead of hanging.
  fs::create_symlink("loop-b", root + "/loop-a");
  fs::create_symlink("loop-a", root + "/loop-b");
  auto r = resolveInside(root, "loop-a/x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("too many levels of symbolic links"), std::string::npos);
}

}  // namespace
}  // namespace mavol::paths
