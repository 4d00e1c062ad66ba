#pragma once
// Sealing of stored credentials with a key kept in its own file in the data directory, so the
// database alone does not give them away.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mavol::secretbox {

// The prefix of every sealed value.
inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// What the interface is shown in place of a stored credential (eight U+2022, 24 bytes). A setter
// that receives exactly this keeps the stored value.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// AES-256-GCM under the key of one data directory. Immutable and cheap to copy; safe to use from
// any thread (each Seal draws its own nonce).
class Box {
 public:
  // "" seals to ""; anything else to "enc:v1:" + Base64(nonce(12) || ciphertext || tag(16)).
  Result<std::string> Seal(std::string_view text) const;

  // A value without the prefix is returned as it is (credentials stored before sealing).
  // Errors: "secretbox: corrupt value" (bad Base64, under 12 bytes),
  // "secretbox: cannot decrypt (key changed?)" (wrong key, altered value, no room for a tag).
  Result<std::string> Open(std::string_view value) const;

 private:
  struct Impl;
  explicit Box(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Result<Box> Load(const std::string& dataDir);
  std::shared_ptr<const Impl> impl_;
};

// Reads dataDir/secret.key (exactly 32 bytes, else "secretbox: bad key length"), creating it with
// 32 random bytes and mode 0600 when it does not exist. Concurrent first loads, in this process or
// in others, end with one key; an existing key file is never rewritten.
Result<Box> Load(const std::string& dataDir);

}  // namespace mavol::secretbox
