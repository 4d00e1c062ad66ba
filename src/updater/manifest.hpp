#pragma once
// The signed release manifest: fetching, verifying and comparing versions.

#include <chrono>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mavol::updater {

struct Manifest {
  std::string Version, URL, SHA256, Notes, Published, Signature;
};

// The three failures callers tell apart. A missing manifest carries ErrorKind::NotFound, so a
// wrapped one ("…: malformed manifest") still counts as missing.
Error errNoManifest();
Error errBadSignature();
Error errHashMismatch();
bool isNoManifest(const Error& e);
bool isBadSignature(const Error& e);
bool isHashMismatch(const Error& e);

// Unknown keys are ignored; a key of the wrong type fails.
Result<Manifest> parseManifest(std::string_view json);

// The six signed lines, joined by "\n", no final line feed.
std::string CanonicalMessage(std::string_view version, std::string_view url, std::string_view sha256,
                             std::string_view notes, std::string_view published);

// 32 raw key bytes from 64 hex digits (trimmed): "invalid Ed25519 public key".
Result<std::string> PublicKeyFromHex(std::string_view hex);

Status Verify(std::string_view publicKey, std::string_view version, std::string_view url,
              std::string_view sha256, std::string_view notes, std::string_view published,
              std::string_view signature);
Status Verify(std::string_view publicKey, const Manifest& m);

// GET with "Cache-Control: no-cache", at most 64 KiB of the answer kept.
Result<Manifest> Fetch(std::string_view url, std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct CheckResult {
  Manifest manifest;
  bool newer = false;
};
Result<CheckResult> Check(std::string_view url, std::string_view currentVersion, std::string_view publicKey,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct Semver {
  bool ok = false;
  long long major = 0, minor = 0, patch = 0;
  int release = 0;  // 1 for a release, 0 for a pre-release
};
Semver ParseSemver(std::string_view text);
// -1, 0 or 1; 0 when either side does not parse.
int CompareSemver(std::string_view a, std::string_view b);

// The download's file name: "mavol-agent-" + major.minor.patch as ParseSemver read them, so
// nothing of the manifest's own text reaches the path.
std::string updateAssetName(std::string_view version);

// The built-in manifest address made platform-specific: ".json" → "-linux-amd64.json".
std::string platformManifestURL(std::string_view builtIn);

}  // namespace mavol::updater
