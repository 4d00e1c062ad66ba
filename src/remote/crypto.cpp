/*
 * Builds the remote-access keys, sealed messages and enrolment proofs on OpenSSL. A host key, new
 * or parsed, goes through one function that computes its public point from the private scalar.
 * DeriveKey joins that scalar with a peer's point and an install id into 32 bytes, the key size
 * Seal and Open demand. Keys, boxes and random tokens take their text form from encode, and decode
 * is the strict way back. No state is kept between calls except OpenSSL's error queue, which the
 * error paths here read or clear.
 */
#include "remote/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <memory>

#include "common/base64.hpp"
#include "common/utf8.hpp"

namespace mavol::remote {
namespace {

// The free function is part of the type, so an owner can't be paired with the wrong one. Bn uses
// BN_clear_free, which wipes the number, because it holds private scalars and the shared secret.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

// Reports the oldest queued error and drops the rest, so that a later failure doesn't pick up a
// stale cause.
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

// May be null; callers test it before use.
Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The uncompressed point of a decoded peer key, or nothing when it is not one on the curve.
Point peerPoint(const EC_GROUP* group, std::string_view raw, BN_CTX* ctx) {
  // 65 is the 0x04 mark plus two 32-byte coordinates. Compressed points are refused, and the size
  // test keeps raw[0] in range.
  if (raw.size() != 65 || raw[0] != 0x04) return nullptr;
  Point p(EC_POINT_new(group));
  if (!p || EC_POINT_oct2point(group, p.get(), bytes(raw), raw.size(), ctx) != 1 ||
      EC_POINT_is_at_infinity(group, p.get()) || EC_POINT_is_on_curve(group, p.get(), ctx) != 1)
    return nullptr;
  return p;
}

// The public point of a private scalar in 1 .. n-1.
Result<HostKey> fromScalar(std::string priv) {
  Group group = p256();
  BnCtx ctx(BN_CTX_new());
  Bn d(BN_bin2bn(bytes(priv), static_cast<int>(priv.size()), nullptr));
  if (!group || !ctx || !d) return fail(sslError("host key"));
  // Zero would give the point at infinity, and a scalar of n or more would repeat the point of a
  // smaller one.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return fail("host key out of range");
  Point q(EC_POINT_new(group.get()));
  // The scalar in third place multiplies the curve's generator; the null pair leaves out the
  // second term.
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1)
    return fail(sslError("host key"));
  std::string pub(65, '\0');
  if (EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(pub.data()), pub.size(),
                         ctx.get()) != 65)
    return fail(sslError("host key"));
  return HostKey{std::move(priv), std::move(pub)};
}

std::string hex(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Unsigned, so that both indexes stay within 0..15.
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string encode(std::string_view raw) { return base64::encode(raw, base64::kRawUrl); }

Result<std::string> decode(std::string_view text) {
  // The alphabet is checked here, so strictness doesn't depend on how the Base64 library treats
  // padding or stray characters.
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return fail("bad encoding");
  }
  auto out = base64::decode(text, base64::kRawUrl);
  if (!out) return fail("bad encoding");
  return *out;
}

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n,
             EVP_sha256(), nullptr);
  return out;
}

Result<HostKey> NewHostKey() {
  Group group = p256();
  Bn d(BN_new());
  if (!group || !d) return fail(sslError("host key"));
  // A uniform scalar in 1 .. n-1.
  Bn range(BN_dup(EC_GROUP_get0_order(group.get())));
  // The draw gives 0 .. n-2 and the added 1 shifts it to 1 .. n-1. With n = 7 that is 0..5, then
  // 1..6, each equally likely.
  if (!range || BN_sub_word(range.get(), 1) != 1 || BN_priv_rand_range(d.get(), range.get()) != 1 ||
      BN_add_word(d.get(), 1) != 1)
    return fail(sslError("random source"));
  std::string priv(32, '\0');
  // Pads with leading zeros: a small scalar must still fill the 32 bytes that ParseHostKey
  // demands.
  if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(priv.data()), 32) != 32)
    return fail(sslError("host key"));
  return fromScalar(std::move(priv));
}

// Only the private scalar is stored; ParseHostKey computes the public point again.
std::string EncodeHostKey(const HostKey& key) { return encode(key.priv); }

Result<HostKey> ParseHostKey(std::string_view text) {
  auto raw = decode(text);
  if (!raw) return fail(raw.error());
  // fromScalar checks the range but not the length, so the length is settled here.
  if (raw->size() != 32) return fail("host key must be 32 bytes");
  return fromScalar(std::move(*raw));
}

std::string PubString(const HostKey& key) { return encode(key.pub); }

// The peer gets the same key from its own private scalar, this host's public point and the same
// install id. Another install id gives another key for the same pair.
Result<std::string> DeriveKey(const HostKey& key, std::string_view peerPub,
                              std::string_view installId) {
  auto raw = decode(peerPub);
  Group group = p256();
  BnCtx ctx(BN_CTX_new());
  if (!group || !ctx) return fail(sslError("key agreement"));
  // Text that doesn't decode and a point off the curve end in the same error.
  Point peer = raw ? peerPoint(group.get(), *raw, ctx.get()) : nullptr;
  if (!peer) return fail("bad phone key");
  Bn d(BN_bin2bn(bytes(key.priv), static_cast<int>(key.priv.size()), nullptr));
  Point shared(EC_POINT_new(group.get()));
  Bn x(BN_new());
  // Here the generator's scalar is null, so the product is the peer's point times d. Only its x
  // coordinate goes on.
  if (!d || !shared || !x ||
      EC_POINT_mul(group.get(), shared.get(), nullptr, peer.get(), d.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), shared.get(), x.get(), nullptr, ctx.get()) != 1)
    return fail(sslError("key agreement"));
  unsigned char secret[32];
  // The fixed width matters: about one x in 256 starts with a zero byte, and dropping it would
  // give a key the peer doesn't have.
  if (BN_bn2binpad(x.get(), secret, 32) != 32) return fail(sslError("key agreement"));

  std::string info = std::string(kHkdfInfoPrefix) + std::string(installId);
  std::string salt(kHkdfSalt);
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtx kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!kctx) return fail(sslError("key derivation"));
  // The parameters below hold pointers, not copies, so digest, secret, salt and info must stay
  // alive and unchanged until the derivation has run.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, sizeof secret),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(32, '\0');
  int rc = EVP_KDF_derive(kctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(),
                          params);
  // Wiped after its last use and before the result is tested, so a failed derivation clears it
  // too.
  OPENSSL_cleanse(secret, sizeof secret);
  if (rc != 1) return fail(sslError("key derivation"));
  return out;
}

Result<std::string> Seal(std::string_view key, std::string_view plaintext) {
  if (key.size() != 32) return fail("device key must be 32 bytes");
  // Five bytes of plaintext make 12 + 5 + 16 = 33 bytes: ciphertext at 12, tag at 17.
  std::string out(kNonce + plaintext.size() + kTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A fresh nonce for each box: GCM loses its protection if a nonce repeats under one key. Equal
  // plaintexts therefore give different boxes.
  if (RAND_bytes(o, kNonce) != 1) return fail(sslError("random source"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: the tag exists only after the final step. That step adds no bytes in GCM,
  // so the ciphertext is as long as the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonce, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                          o + kNonce + plaintext.size()) != 1)
    return fail(sslError("seal"));
  return encode(out);
}

Result<std::string> Open(std::string_view key, std::string_view box) {
  auto raw = decode(box);
  if (!raw) return fail("bad message");
  if (key.size() != 32) return fail("device key must be 32 bytes");
  // Must come before the subtraction, which is unsigned and would wrap. Exactly 28 bytes is a
  // valid box with empty plaintext.
  if (raw->size() < kNonce + kTag) return fail("bad message");
  const auto* r = bytes(*raw);
  size_t n = raw->size() - kNonce - kTag;
  std::string out(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), r) != 1)
    return fail(sslError("open"));
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::string tag = raw->substr(kNonce + n);
  // The update writes plaintext before anything is verified; the final step compares the tag.
  // `out` must not be used unless all three calls succeed.
  if (EVP_DecryptUpdate(ctx.get(), o, &len, r + kNonce, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) {
    // A wrong tag is an ordinary outcome, so its queue entries are dropped rather than left for
    // the next sslError.
    ERR_clear_error();
    return fail("message failed authentication");
  }
  return out;
}

// n counts random bytes, not characters: 16 bytes give 22 characters. Zero gives an empty token.
Result<std::string> RandomToken(size_t n) {
  std::string raw(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    return fail(sslError("random source"));
  return encode(raw);
}

// Hashes the token's text as given, not the bytes it decodes to.
std::string HashToken(std::string_view token) { return hex(sha256(token)); }

// The order of the keys counts: both sides must put the host's first to see the same code.
std::string MatchCode(std::string_view hostPub, std::string_view peerPub) {
  std::string d = sha256(std::string(hostPub) + "|" + std::string(peerPub));
  // Two digest bytes give 0..65535, and the last four decimal digits are kept: 27 13 is 10003,
  // shown as "0003".
  unsigned v = (static_cast<unsigned char>(d[0]) << 8) | static_cast<unsigned char>(d[1]);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04u", v % 10000);
  return buf;
}

Result<EnrollToken> ParseEnrollToken(std::string_view text) {
  // Compiled once, on the first call. 22 characters carry 16 bytes and 43 carry 32; the last group
  // is matched loosely and its exact size checked after decoding.
  static const re2::RE2 pattern(
      R"(mv1\.([A-Za-z0-9_-]{22})\.([A-Za-z0-9_-]{43})\.([A-Za-z0-9_-]{80,100}))");
  std::string id, secretText, akText;
  // Pasted from a web page: the token may come with any kind of white space around it.
  std::string_view t = utf8::trim(text);
  if (!re2::RE2::FullMatch(re2::StringPiece(t.data(), t.size()), pattern, &id, &secretText,
                           &akText))
    return fail("that isn't a Mavol enrolment token (copy the whole command from the web panel "
                "again)");
  auto secret = decode(secretText);
  if (!secret || secret->size() != 32) return fail("bad enrolment token");
  // Decoded only to check its form; the result keeps the key as text, while the secret is kept as
  // raw bytes.
  auto ak = decode(akText);
  if (!ak || ak->size() != 65 || (*ak)[0] != 0x04)
    return fail("bad account key in the enrolment token");
  return EnrollToken{std::move(id), std::move(*secret), std::move(akText)};
}

std::string EnrollMAC(std::string_view secret, std::string_view tokenId, std::string_view installId,
                      std::string_view hostPub, std::string_view akPub) {
  // The prefix ends in its own "|", so the fields t, i, h, k give "mavol-enroll-v1|t|i|h|k".
  // Changing the order or a separator changes the MAC, and the checking side would refuse it.
  std::string msg = std::string(kEnrollMacPrefix) + std::string(tokenId) + "|" +
                    std::string(installId) + "|" + std::string(hostPub) + "|" + std::string(akPub);
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), bytes(msg), msg.size(), mac,
       &n);
  return encode(std::string_view(reinterpret_cast<char*>(mac), n));
}

// A shorter id is used whole; ids alike in their first 16 characters give the same result.
std::string AccountDeviceID(std::string_view accountId) {
  return "acct_" + std::string(accountId.substr(0, 16));
}

}  // namespace mavol::remote
