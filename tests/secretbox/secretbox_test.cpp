/*
 * Checks that sealed secrets survive restarts, racing starts and damage. Load reads the 32-byte
 * secret.key in the folder it is given, or creates it on first use, and returns a Box whose Seal
 * and Open turn text into "enc:v1:" values and back. A box can open another's values when both
 * folders hold the same key, so several tests prove which key was used by opening one box's value
 * with another.
 */
#include "secretbox/secretbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace mavol::secretbox {
namespace {

namespace fs = std::filesystem;
using mavol::testing::TempDir;

constexpr std::string_view kCorrupt = "secretbox: corrupt value";
constexpr std::string_view kCannotDecrypt = "secretbox: cannot decrypt (key changed?)";
const std::string kFixtureDir = MAVOL_SOURCE_DIR "/tests/secretbox/data";

std::string keyPath(const TempDir& d) { return d / "secret.key"; }

std::string base64(std::string_view raw) {
  // Builds raw inputs of a chosen length for the damaged-value cases.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Going through unsigned char matters where char is signed: byte 0xff would otherwise widen to
  // 0xffffffff and overwrite its neighbours in v.
  auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(raw[k])); };
  for (; i + 3 <= raw.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "ABC" is 0x414243, giving 16, 20, 9
    // and 3, so "QUJD".
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (raw.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (raw.size() - i == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(SecretBoxLoad, FirstStartCreatesKeyAndSecondReusesIt) {
  TempDir dir;
  auto box = Load(dir.path());
  ASSERT_TRUE(box) << box.error().message;
  struct stat st;
  ASSERT_EQ(stat(keyPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto key = *files::readFile(keyPath(dir));
  auto sealed = box->Seal("hunter2");
  ASSERT_TRUE(sealed);

  auto again = Load(dir.path());
  ASSERT_TRUE(again);
  struct stat st2;
  ASSERT_EQ(stat(keyPath(dir).c_str(), &st2), 0);
  // Comparing inodes catches a key replaced by a new file with the same bytes, which the content
  // check below would miss.
  EXPECT_EQ(st2.st_ino, st.st_ino);  // never rewritten
  EXPECT_EQ(*files::readFile(keyPath(dir)), key);
  EXPECT_EQ(*again->Open(*sealed), "hunter2");
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SecretBoxLoad, RefusesKeysOfAnotherLength) {
  for (size_t len : {0, 16, 31, 33, 64}) {
    TempDir dir;
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // Load reads it.
    std::ofstream(keyPath(dir), std::ios::binary) << std::string(len, 'k');
    auto box = Load(dir.path());
    ASSERT_FALSE(box) << len;
    EXPECT_EQ(box.error().message, "secretbox: bad key length");
    EXPECT_EQ(fs::file_size(keyPath(dir)), len);  // left as found
  }
}

TEST(SecretBoxLoad, OtherReadFailuresAreReturned) {
  TempDir dir;
  // A directory here is a key that exists but cannot be read; Load must report it and not take it
  // for a first start.
  fs::create_directory(keyPath(dir));
  auto box = Load(dir.path());
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().message, "read " + keyPath(dir) + ": is a directory");

  auto missing = Load(dir / "no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no such file or directory"), std::string::npos);
}

TEST(SecretBoxLoad, ConcurrentFirstLoadsShareOneKey) {
  TempDir dir;
  // Threads of this process...
  std::vector<Result<Box>> boxes(8, fail("not loaded"));
  {
    // Leaving this block joins the threads, so every result is written before boxes is read.
    std::vector<std::jthread> threads;
    for (auto& b : boxes) threads.emplace_back([&] { b = Load(dir.path()); });
  }
  auto sealed = boxes[0]->Seal("shared");
  for (auto& b : boxes) {
    ASSERT_TRUE(b);
    EXPECT_EQ(*b->Open(*sealed), "shared");
  }

  // ...and separate processes released together on a fresh folder.
  TempDir fresh;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The read below returns once the last write end is closed. A child that kept its inherited
      // copy would hold its own gate shut forever.
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);
      auto b = Load(fresh.path());
      auto s = b ? b->Seal("from child") : Result<std::string>(fail("load"));
      if (!s || !files::writeAtomic(fresh / ("child-" + std::to_string(i)), *s)) _exit(1);
      // _exit runs no destructors, so a child neither destroys its copies of the parent's TempDir
      // objects nor returns into the test runner.
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // releases every child at once
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A child that sealed with a key that lost the race would leave a value this box, loaded from
  // the key on disk, cannot open.
  auto box = Load(fresh.path());
  ASSERT_TRUE(box);
  for (int i = 0; i < 4; ++i) {
    auto opened = box->Open(*files::readFile(fresh / ("child-" + std::to_string(i))));
    ASSERT_TRUE(opened) << i << ": " << opened.error().message;
    EXPECT_EQ(*opened, "from child");
  }
}

// A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use box without
// checking it.
class SecretBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = Load(dir.path());
    ASSERT_TRUE(b);
    box.emplace(*b);
  }
  TempDir dir;
  std::optional<Box> box;
};

TEST_F(SecretBoxTest, SealsFreshlyEachTime) {
  auto a = box->Seal("pässwörd");
  auto b = box->Seal("pässwörd");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("enc:v1:"));
  // nonce 12 + 10 bytes of text + tag 16 = 38 bytes → 52 Base64 characters with padding.
  EXPECT_EQ(a->size(), 7u + 52u);
  EXPECT_EQ(*box->Open(*a), "pässwörd");
  EXPECT_EQ(*box->Open(*b), "pässwörd");
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  const std::string binary("\0\xff\n", 3);
  EXPECT_EQ(*box->Open(*box->Seal(binary)), binary);
}

TEST_F(SecretBoxTest, EmptySealsToEmpty) {
  EXPECT_EQ(*box->Seal(""), "");
  EXPECT_EQ(*box->Open(""), "");
}

// Only the exact prefix at the very start marks a sealed value; otherwise Open returns its input
// unchanged, without an error.
TEST_F(SecretBoxTest, UnsealedValuesReadAsTheyAre) {
  for (std::string_view v : {"plain-password", "enc:v2:abcd", "ENC:v1:abcd", "enc:v1", " enc:v1:x"})
    EXPECT_EQ(*box->Open(v), v);
}

TEST_F(SecretBoxTest, RefusesDamagedValues) {
  const std::string sealed = *box->Seal("hunter2");
  const std::string body = sealed.substr(7);
  std::string flipped = sealed;
  // Index 20 is past the 7-character prefix and well before the padding, so the value still
  // decodes and only authentication can fail.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';

  // The lengths probe the limits: 11 bytes is one short of a nonce, 27 one short of nonce plus tag
  // (12 + 16), and 40 is long enough but fails authentication.
  struct Case {
    std::string value;
    std::string_view want;
  } cases[] = {
      {"enc:v1:!!!!", kCorrupt},
      {"enc:v1:" + body + "*", kCorrupt},
      {"enc:v1:" + body.substr(1), kCorrupt},  // length not a multiple of four
      {"enc:v1:QUJD=AAA", kCorrupt},           // padding in the middle
      {"enc:v1:" + base64(std::string(11, 'n')), kCorrupt},
      {"enc:v1:", kCorrupt},                   // nothing after the prefix
      {"enc:v1:" + base64(std::string(12, 'n')), kCannotDecrypt},   // no room for a tag
      {"enc:v1:" + base64(std::string(27, 'n')), kCannotDecrypt},
      {"enc:v1:" + base64(std::string(40, 'n')), kCannotDecrypt},
      {flipped, kCannotDecrypt},
  };
  for (const auto& c : cases) {
    auto r = box->Open(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message, c.want) << c.value;
  }

  TempDir other;
  auto foreign = Load(other.path());
  ASSERT_TRUE(foreign);
  auto r = foreign->Open(sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kCannotDecrypt);
}

TEST_F(SecretBoxTest, UsableFromManyThreads) {
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto s = box->Seal(text);
        if (!s || box->Open(*s) != text) ++failures;
      }
    });
  // Destroying the threads joins them. This must precede the check, and also the end of the test,
  // where failures is destroyed before threads.
  threads.clear();
  EXPECT_EQ(failures, 0);
}

// Values sealed by Node's crypto (tests/secretbox/make_fixture.mjs).
TEST(SecretBoxFixture, OpensValuesSealedElsewhere) {
  TempDir dir;
  // The key must be in place before Load, which would otherwise create a new one that opens none
  // of the fixture's values.
  fs::copy_file(kFixtureDir + "/secret.key", keyPath(dir));
  auto box = Load(dir.path());
  ASSERT_TRUE(box) << box.error().message;
  auto fixture = parseJson(*files::readFile(kFixtureDir + "/sealed.json"));
  ASSERT_TRUE(fixture);
  ASSERT_GE((*fixture)["sealed"].size(), 4u);
  bool sawNonAscii = false;
  for (const auto& item : (*fixture)["sealed"]) {
    const std::string plain = item["plain"], sealed = item["sealed"];
    auto opened = box->Open(sealed);
    ASSERT_TRUE(opened) << sealed << ": " << opened.error().message;
    EXPECT_EQ(*opened, plain);
    // 0xc3 is the first UTF-8 byte of letters such as ä (c3 a4).
    sawNonAscii |= plain.find('\xc3') != std::string::npos;
    // And ours opens the same way as theirs.
    EXPECT_EQ(*box->Open(*box->Seal(plain)), plain);
  }
  EXPECT_TRUE(sawNonAscii);

  auto foreign = box->Open((*fixture)["foreign"].get<std::string>());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, kCannotDecrypt);

  std::string damaged = (*fixture)["sealed"][0]["sealed"];
  // The swap may break the padding or change the decoded length, depending on how the value ended,
  // so only failure is checked, not the message.
  damaged.back() = damaged.back() == '=' ? 'A' : '=';
  EXPECT_FALSE(box->Open(damaged));
}

}  // namespace
}  // namespace mavol::secretbox
