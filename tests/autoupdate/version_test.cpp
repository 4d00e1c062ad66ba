#include <gtest/gtest.h>
#include <sys/stat.h>

#include "autoupdate/version.hpp"
#include "common/files.hpp"
#include "support/temp_dir.hpp"

namespace mavol::autoupdate {
namespace {

constexpr const char* kAppInfo = R"("740"
{
  "depots"
  {
    "branches"
    {
      "public"
      {
        "buildid"		"1001"
        "timeupdated"	"1"
      }
      "beta"
      {
        "buildid"		"2002"
      }
    }
  }
})";

TEST(AppInfoBuildID, PicksTheAskedBranchInsideItsOwnBlock) {
  struct Case {
    std::string text, branch, want;
  } cases[] = {
      {kAppInfo, "beta", "2002"},
      {kAppInfo, "  ", "1001"},
      {kAppInfo, " public ", "1001"},
      {kAppInfo, "missing", ""},
      {R"("depots" { "public" { "buildid" "5" } })", "", ""},  // no branches key
      // Unbalanced braces: the text from the branch name to the end.
      {R"("branches" { "public" { "x" "y" "buildid"   "77")", "", "77"},
      // A public block without an id does not borrow the next branch's.
      {R"("branches" { "public" { "x" "1" } "beta" { "buildid" "9" } })", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAppInfoBuildID(c.text, c.branch), c.want) << c.text << " / " << c.branch;
}

TEST(VersionMarker, WritesTrimmedVersionWithLineFeedAndReadsItBack) {
  testing::TempDir dir;
  EXPECT_EQ(ReadMarker(dir.path()), "");
  ASSERT_TRUE(WriteMarker(dir.path(), "  1.21.4 \n"));
  EXPECT_EQ(*files::readFile(dir / ".mavol-version"), "1.21.4\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / ".mavol-version").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadMarker(dir.path()), "1.21.4");
  EXPECT_FALSE(WriteMarker(dir / "missing", "1"));
  // A pipe in the marker's place reads as no version instead of blocking.
  testing::TempDir piped;
  ASSERT_EQ(::mkfifo((piped / ".mavol-version").c_str(), 0644), 0);
  EXPECT_EQ(ReadMarker(piped.path()), "");
}

}  // namespace
}  // namespace mavol::autoupdate
