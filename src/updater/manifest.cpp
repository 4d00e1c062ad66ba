/*
 * Fetches a release manifest, proves that it was signed with the release key, and tells whether it
 * names a newer version than the running one. Check runs the whole path: Fetch turns the answer
 * into a Manifest, Verify rebuilds the signed text from its fields and tests the signature, and
 * only then does CompareSemver look at the version. Fetch alone returns unverified fields, so a
 * caller using it directly has to call Verify before relying on them. Nothing is kept between
 * calls.
 */
#include "updater/manifest.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <memory>

#include <curl/curl.h>

#include "common/base64.hpp"
#include "common/endpoints.hpp"
#include "common/http.hpp"
#include "common/text.hpp"
#include "updater/release.hpp"

namespace mavol::updater {

#ifndef MAVOL_RELEASE_PUBLIC_KEY
#error "MAVOL_RELEASE_PUBLIC_KEY must be set by the build"
#endif

// This is hex text, while Verify takes the 32 raw bytes, so it has to go through PublicKeyFromHex
// first.
std::string_view releasePublicKeyHex() { return MAVOL_RELEASE_PUBLIC_KEY; }

namespace {

constexpr std::string_view kNoManifest = "no release manifest available";
constexpr std::string_view kBadSignature = "release manifest signature is invalid";
constexpr std::string_view kHashMismatch = "downloaded installer does not match the signed SHA-256";
constexpr size_t kMaxManifest = 65536;

// Two digits make one byte, high half first: "1f" gives 1 * 16 + 15 = 31. Odd lengths and other
// characters give nullopt, but empty input gives an empty string, so callers also check the
// decoded size.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

bool verifyEd25519(std::string_view key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
  // separate digest for this key type.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors, so
  // only exactly 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Scheme and host as libcurl parses them, so "http://127.0.0.1@example.com/" is example.com.
bool isLoopbackHttp(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return false;
  std::string text(url);
  // With no flags libcurl guesses no scheme, so "localhost/x" fails here instead of being read as
  // http.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  // If the scheme can't be read, host stays null; curl_free below accepts that.
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view h(host);
    ok = std::string_view(scheme) == "http" && (h == "127.0.0.1" || equalFoldAscii(h, "localhost"));
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

}  // namespace

Error errNoManifest() { return Error(std::string(kNoManifest), ErrorKind::NotFound); }
Error errBadSignature() { return Error(std::string(kBadSignature)); }
Error errHashMismatch() { return Error(std::string(kHashMismatch)); }
bool isNoManifest(const Error& e) { return e.is(ErrorKind::NotFound) && e.message.starts_with(kNoManifest); }
// Compares the whole message, unlike isNoManifest, so an error wrapped in further text no longer
// matches.
bool isBadSignature(const Error& e) { return e.message == kBadSignature; }
bool isHashMismatch(const Error& e) { return e.message == kHashMismatch; }

Result<Manifest> parseManifest(std::string_view json) {
  auto malformed = [] { return fail(std::string(kNoManifest) + ": malformed manifest", ErrorKind::NotFound); };
  auto v = parseJson(json);
  if (!v || !v->is_object()) return malformed();
  Manifest m;
  const std::pair<const char*, std::string*> fields[] = {
      {"version", &m.Version}, {"url", &m.URL},             {"sha256", &m.SHA256},
      {"notes", &m.Notes},     {"published", &m.Published}, {"signature", &m.Signature}};
  for (auto [key, out] : fields) {
    auto it = v->find(key);
    // An absent or null key leaves its field empty. Verify then decides: an empty signature or
    // version is refused there, while empty notes are simply signed as an empty line.
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) return malformed();
    *out = it->get<std::string>();
  }
  return m;
}

// The signer must build exactly these bytes. Space around version, URL, hash and date doesn't
// matter, nor does the case of the hash, but notes go in untouched, so one changed space or line
// ending there breaks the signature.
std::string CanonicalMessage(std::string_view version, std::string_view url, std::string_view sha256,
                             std::string_view notes, std::string_view published) {
  std::string out(kSignedLabel);
  for (std::string_view line : {std::string_view(trimAscii(version)), trimAscii(url)}) {
    out += '\n';
    out += line;
  }
  out += '\n';
  out += toLowerAscii(trimAscii(sha256));
  out += '\n';
  out += notes;
  out += '\n';
  out += trimAscii(published);
  return out;
}

Result<std::string> PublicKeyFromHex(std::string_view hex) {
  auto key = fromHex(trimAscii(hex));
  if (!key || key->size() != 32) return fail("invalid Ed25519 public key");
  return *key;
}

Status Verify(std::string_view publicKey, std::string_view version, std::string_view url, std::string_view sha256,
              std::string_view notes, std::string_view published, std::string_view signature) {
  if (publicKey.size() != 32) return fail("invalid release public key");
  auto sig = base64::decode(trimAscii(signature));
  // The signature is tested before the fields are judged, so the more specific errors below are
  // reported only for text the key holder really signed.
  if (!sig || sig->size() != 64 ||
      !verifyEd25519(publicKey, CanonicalMessage(version, url, sha256, notes, published), *sig))
    return fail(errBadSignature());
  if (!ParseSemver(version).ok) return fail("manifest has an invalid version " + quote(version));
  auto digest = fromHex(trimAscii(sha256));
  if (!digest || digest->size() != 32) return fail("manifest has an invalid sha256");
  std::string_view u = trimAscii(url);
  if (!u.starts_with("https://") && !isLoopbackHttp(u)) return fail("manifest download URL must be https");
  return ok();
}

Status Verify(std::string_view publicKey, const Manifest& m) {
  return Verify(publicKey, m.Version, m.URL, m.SHA256, m.Notes, m.Published, m.Signature);
}

Result<Manifest> Fetch(std::string_view url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = std::string(url);
  req.headers.push_back({"Cache-Control", "no-cache"});
  req.maxBody = kMaxManifest;
  req.timeout = timeout;
  // Connecting may not take longer than the whole request is allowed.
  req.connectTimeout = std::min(req.connectTimeout, timeout);
  req.caFile = endpoints::caFileFor(url);
  auto resp = http::send(req);
  // A failed transfer and any status but 200 end in the same error, so callers see a missing
  // manifest and not the cause.
  if (!resp || resp->status != 200) return fail(errNoManifest());
  return parseManifest(resp->body);
}

Result<CheckResult> Check(std::string_view url, std::string_view currentVersion, std::string_view publicKey,
                          std::chrono::milliseconds timeout) {
  auto m = Fetch(url, timeout);
  if (!m) return fail(m.error());
  if (auto v = Verify(publicKey, *m); !v) return fail(v.error());
  // An older or equal release is still a success, with newer false. The same goes for a
  // currentVersion that doesn't parse, since CompareSemver then gives 0.
  return CheckResult{*m, CompareSemver(m->Version, currentVersion) > 0};
}

// Takes one to three numbers after an optional "v"; absent ones stay 0, so "v1.2" reads as 1.2.0.
// Anything else returns a Semver with ok false.
Semver ParseSemver(std::string_view text) {
  std::string_view s = trimAscii(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.empty()) return {};
  Semver v;
  v.release = 1;
  if (size_t cut = s.find_first_of("-+"); cut != std::string_view::npos) {
    // Only the first mark counts: "1.2.0-rc1" is a pre-release, "1.2.0+b-1" a release. The text
    // after it is dropped.
    if (s[cut] == '-') v.release = 0;
    s = s.substr(0, cut);
  }
  auto parts = split(s, ".");
  if (parts.empty() || parts.size() > 3) return {};
  long long* out[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    // Eighteen digits fit in a long long, so std::stoll can't throw for overflow.
    if (p.empty() || p.size() > 18) return {};
    for (char c : p)
      if (!std::isdigit(static_cast<unsigned char>(c))) return {};
    *out[i] = std::stoll(p);
  }
  v.ok = true;
  return v;
}

int CompareSemver(std::string_view a, std::string_view b) {
  Semver x = ParseSemver(a), y = ParseSemver(b);
  if (!x.ok || !y.ok) return 0;
  // Release comes last, so 1.2.0-rc1 sorts below 1.2.0 but above 1.1.9. Two pre-releases of the
  // same version, such as rc1 and rc2, compare equal.
  auto key = [](const Semver& v) { return std::tuple(v.major, v.minor, v.patch, v.release); };
  if (key(x) < key(y)) return -1;
  return key(x) > key(y) ? 1 : 0;
}

std::string updateAssetName(std::string_view version) {
  // Pre-release marks are lost, so 1.2.0-rc1 and 1.2.0 share a name; an unparsable version gives
  // 0.0.0.
  Semver v = ParseSemver(version);
  return "mavol-agent-" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::string platformManifestURL(std::string_view builtIn) {
  std::string url(builtIn);
  // Drops the five characters of ".json": "release.json" becomes "release-linux-amd64.json". Other
  // endings come back unchanged.
  if (url.ends_with(".json")) url = url.substr(0, url.size() - 5) + "-linux-amd64.json";
  return url;
}

}  // namespace mavol::updater
