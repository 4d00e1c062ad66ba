#pragma once
// The primitives every remote-access exchange rests on: the text form of binary values, the PC's
// P-256 host key, per-device AES keys, sealed boxes, tokens, the match code and the enrolment
// token with its MAC. The relay, the phone app and the web panel speak the same formats, so the
// constants below bind them too.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mavol::remote {

// Protocol constants, identical in every party that derives device keys or checks enrolments.
inline constexpr std::string_view kHkdfSalt = "mavol-remote-v1";          // 15 bytes
inline constexpr std::string_view kHkdfInfoPrefix = "mavol|";             // 6 bytes + install id
inline constexpr std::string_view kEnrollMacPrefix = "mavol-enroll-v1|";  // 16 bytes

// Unpadded URL-safe Base64, strict: "=", "+", "/" and any other character outside the alphabet
// never decode.
std::string encode(std::string_view bytes);
Result<std::string> decode(std::string_view text);

// The host key: the 32-byte private scalar and its 65-byte uncompressed public point.
struct HostKey {
  std::string priv;
  std::string pub;
};

Result<HostKey> NewHostKey();
std::string EncodeHostKey(const HostKey& key);       // 43 characters
Result<HostKey> ParseHostKey(std::string_view text);
std::string PubString(const HostKey& key);           // 87 characters

// ECDH with the peer's uncompressed point (checked on the curve), then HKDF-SHA-256. A peer key
// that does not decode to a valid point gives "bad phone key".
Result<std::string> DeriveKey(const HostKey& key, std::string_view peerPub,
                              std::string_view installId);

// AES-256-GCM boxes: nonce (12), ciphertext, tag (16), encoded as one text.
Result<std::string> Seal(std::string_view key, std::string_view plaintext);
Result<std::string> Open(std::string_view key, std::string_view box);

Result<std::string> RandomToken(size_t bytes);
std::string HashToken(std::string_view token);  // SHA-256, 64 lower-case hex digits
std::string MatchCode(std::string_view hostPub, std::string_view peerPub);

struct EnrollToken {
  std::string ID;
  std::string Secret;  // 32 bytes
  std::string AkPub;   // as text
};
Result<EnrollToken> ParseEnrollToken(std::string_view text);
std::string EnrollMAC(std::string_view secret, std::string_view tokenId, std::string_view installId,
                      std::string_view hostPub, std::string_view akPub);
std::string AccountDeviceID(std::string_view accountId);

// SHA-256 of the bytes (raw digest); shared by the token hash, match code and argument hash.
std::string sha256(std::string_view bytes);

}  // namespace mavol::remote
