// The remote-access formats, checked against Node's own crypto standing in for the phone and the
// web panel, and the encoding and token rules by table.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "remote/crypto.hpp"
#include "support/standins/peer_process.hpp"

namespace mavol::remote {
namespace {

// An absolute path built from the source directory macro, so the peer script is found whatever
// directory the tests run in.
const std::string kPeer = std::string(MAVOL_SOURCE_DIR) + "/tests/remote/node/crypto_peer.js";

// Runs one peer command in a fresh process and parses its standard output as JSON. ASSERT macros
// need a function returning void, so a failed run is recorded with EXPECT and a null Json comes
// back; callers that then read a string from it fail there.
Json node(std::vector<std::string> args) {
  args.insert(args.begin(), {"node", kPeer});
  auto run = standins::runPeer(args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto j = parseJson(run.out);
  EXPECT_TRUE(j) << run.out;
  return j ? *j : Json();
}

TEST(RemoteCrypto, NodeDerivesTheSameDeviceKeyAndOpensOurBoxes) {
  auto host = NewHostKey();
  ASSERT_TRUE(host);
  std::string hostPub = PubString(*host);
  // Without padding, 65 bytes are 520 bits, which take 87 characters of six bits; the 32-byte
  // private key's 256 bits take 43.
  EXPECT_EQ(hostPub.size(), 87u);
  EXPECT_EQ(EncodeHostKey(*host).size(), 43u);
  const std::string install = "AAAAAAAAAAAAAAAAAAAAAA";

  Json phone = node({"phone", hostPub, install, R"({"id":"1","d":"p"})"});
  auto key = DeriveKey(*host, phone["pub"].get<std::string>(), install);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(encode(*key), phone["key"]);
  auto plain = Open(*key, phone["box"].get<std::string>());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, R"({"id":"1","d":"p"})");
  EXPECT_EQ(MatchCode(hostPub, phone["pub"].get<std::string>()), phone["match"]);

  auto box = Seal(*key, "from the PC");
  ASSERT_TRUE(box);
  // The peer keeps nothing between runs, so the phone's private key goes back in for it to derive
  // the key again.
  Json opened = node({"open", phone["priv"], hostPub, install, *box});
  EXPECT_EQ(opened["plain"], "from the PC");

  // The stored key text comes back as the same key.
  auto again = ParseHostKey(EncodeHostKey(*host));
  ASSERT_TRUE(again);
  EXPECT_EQ(PubString(*again), hostPub);
  // Same inputs, same key; another install id, another key.
  EXPECT_EQ(*DeriveKey(*again, phone["pub"].get<std::string>(), install), *key);
  // The install id takes part in the derivation, so one pair of keys gives unrelated device keys
  // on two installs.
  EXPECT_NE(*DeriveKey(*host, phone["pub"].get<std::string>(), "BBBBBBBBBBBBBBBBBBBBBB"), *key);
}

TEST(RemoteCrypto, EnrolmentMacMatchesNode) {
  auto host = NewHostKey();
  std::string secret(32, '\x07');
  std::string ak = "B" + std::string(86, 'k');
  std::string mac = EnrollMAC(secret, "tokid", "install", PubString(*host), ak);
  EXPECT_EQ(mac.size(), 43u);
  // EnrollMAC takes the secret as raw bytes, but a command line can't carry arbitrary bytes, so
  // Node gets it encoded.
  Json n = node({"mac", encode(secret), "tokid", "install", PubString(*host), ak});
  EXPECT_EQ(n["mac"], mac);
}

TEST(RemoteCrypto, PeerKeysOffTheCurveAreBadPhoneKeys) {
  auto host = NewHostKey();
  // Right length and the lead byte of an uncompressed point, so a check of the shape alone would
  // accept it; only the curve equation rules it out. The compressed form is refused as well, as
  // are 65 bytes with the wrong lead byte.
  std::string offCurve = "\x04" + std::string(64, '\x01');
  std::string compressed = "\x02" + std::string(32, '\x01');
  for (std::string bad : {encode(offCurve), encode(compressed), std::string("not base64!"),
                          encode(std::string(65, '\0'))}) {
    auto k = DeriveKey(*host, bad, "x");
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().message, "bad phone key");
  }
}

TEST(RemoteCrypto, BoxSizesAndTampering) {
  std::string key(32, 'k');
  // 28 bytes is an empty plaintext; 27 is too short.
  auto empty = Seal(key, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(decode(*empty)->size(), 28u);
  EXPECT_EQ(*Open(key, *empty), "");
  // Too short a box is refused as malformed, with a different message from one whose
  // authentication fails.
  EXPECT_EQ(Open(key, encode(std::string(27, 'x'))).error().message, "bad message");

  auto box = *Seal(key, "hello there");
  std::string altered = box;
  // Swaps in another letter of the alphabet, so the box still decodes and the failure has to come
  // from authentication. Four characters hold exactly three bytes, so the cases that cut or add
  // four also stay decodable.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string box, error;
  } cases[] = {
      {altered, "message failed authentication"},
      {box + "=", "bad message"},
      {std::string(box).replace(4, 1, "+"), "bad message"},
      {std::string(box).replace(4, 1, "/"), "bad message"},
      {box.substr(0, box.size() - 4), "message failed authentication"},
      {box + "AAAA", "message failed authentication"},
  };
  for (const auto& c : cases) {
    auto r = Open(key, c.box);
    ASSERT_FALSE(r) << c.box;
    EXPECT_EQ(r.error().message, c.error) << c.box;
  }
  EXPECT_EQ(Open(std::string(32, 'o'), box).error().message, "message failed authentication");
}

TEST(RemoteCrypto, EncodingIsStrictUnpaddedUrlSafe) {
  // The bits 111110 111111 1111 give 62, 63 and, filled with two zero bits, 60: "-", "_" and "8".
  // The standard alphabet would write "+/8=".
  EXPECT_EQ(encode("\xfb\xff"), "-_8");
  EXPECT_EQ(*decode("-_8"), "\xfb\xff");
  // A lone "a" holds six bits, less than one byte; line breaks and spaces are refused, not
  // skipped.
  for (const char* bad : {"-_8=", "+/8", "ab\ncd", "a", " abc"}) EXPECT_FALSE(decode(bad)) << bad;
}

TEST(RemoteCrypto, TokensAndMatchCodes) {
  // The argument counts random bytes, not characters: 16 bytes need 22 characters, 32 need 43, and
  // 9 fill 12 exactly.
  EXPECT_EQ(RandomToken(16)->size(), 22u);
  EXPECT_EQ(RandomToken(32)->size(), 43u);
  EXPECT_EQ(RandomToken(9)->size(), 12u);
  EXPECT_NE(*RandomToken(16), *RandomToken(16));
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Find a peer text whose digest starts 00 2A: the code is "0042".
  std::string peer;
  // About one digest in 65,536 fits, so the search is short, and it finds the same peer on each
  // run. The first two bytes read big-endian are 0x002A, or 42, which also shows that the code is
  // padded to four digits.
  for (int i = 0;; ++i) {
    peer = "peer" + std::to_string(i);
    std::string d = sha256("host|" + peer);
    if (d[0] == 0x00 && d[1] == 0x2A) break;
  }
  EXPECT_EQ(MatchCode("host", peer), "0042");
  // The order of the two keys matters: the host's comes first in the hashed text.
  EXPECT_NE(MatchCode(peer, "host"), "0042");

  // Only the first 16 characters of the account id are kept, so 5 + 16 makes 21; a shorter id is
  // used whole, without padding.
  EXPECT_EQ(AccountDeviceID("abcdefghijklmnopqrstuv"), "acct_abcdefghijklmnop");
  EXPECT_EQ(AccountDeviceID("abcdefghijklmnopqrstuv").size(), 21u);
  EXPECT_EQ(AccountDeviceID("short"), "acct_short");
}

TEST(RemoteCrypto, EnrolmentTokens) {
  const std::string id(22, 'i');
  const std::string secret = encode(std::string(32, 's'));
  const std::string ak = encode("\x04" + std::string(64, 'a'));  // 87 characters
  const std::string notMavol =
      "that isn't a Mavol enrolment token (copy the whole command from the web panel again)";
  // An empty error marks a text that must parse. The account key can fail in two ways: 101
  // characters break the token's form, while 87 or 88 characters pass it and are refused once
  // decoded, for a wrong lead byte or a 66th byte.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"  \n mv1." + id + "." + secret + "." + ak + " \r\n", ""},
      // Copied from a web page: no-break and ideographic spaces, a line separator.
      {"\u00a0\u3000mv1." + id + "." + secret + "." + ak + "\u2028\u202f", ""},
      {"mv1." + id + "\u00a0." + secret + "." + ak, notMavol},
      {"mv1." + id + "." + secret + "." + ak + ".extra", notMavol},
      {"mv1." + id.substr(1) + "." + secret + "." + ak, notMavol},
      {"mv1." + id + "." + secret + "." + std::string(101, 'a'), notMavol},
      {"mv2." + id + "." + secret + "." + ak, notMavol},
      // 43 characters whose last one carries bits no encoder writes.
      {"mv1." + id + "." + std::string(43, '_') + "." + ak, ""},
      {"mv1." + id + "." + secret + "." + encode("\x05" + std::string(64, 'a')),
       "bad account key in the enrolment token"},
      {"mv1." + id + "." + secret + "." + encode("\x04" + std::string(65, 'a')),
       "bad account key in the enrolment token"},
  };
  for (const auto& c : cases) {
    auto t = ParseEnrollToken(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << c.text << ": " << t.error().message;
      EXPECT_EQ(t->ID, id);
      // This holds for the 43 underscores too: 42 characters give 252 bits and the last one
      // supplies the remaining 4, its two spare bits being dropped.
      EXPECT_EQ(t->Secret.size(), 32u);
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace mavol::remote
