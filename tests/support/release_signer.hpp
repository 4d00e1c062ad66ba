#pragma once
// An Ed25519 key pair made at test time, and manifests signed with it.

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "updater/manifest.hpp"

namespace mavol::testing {

class ReleaseSigner {
 public:
  ReleaseSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("ed25519 keygen failed");
  }
  // The 32 raw public key bytes, and as 64 hex digits.
  std::string publicKey() const {
    unsigned char buf[32];
    size_t len = sizeof buf;
    EVP_PKEY_get_raw_public_key(key_.get(), buf, &len);
    return std::string(reinterpret_cast<char*>(buf), len);
  }
  std::string publicKeyHex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : publicKey()) {
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
    return out;
  }
  // Standard Base64 of the signature over the manifest's signed text.
  std::string sign(const updater::Manifest& m) const {
    std::string msg = updater::CanonicalMessage(m.Version, m.URL, m.SHA256, m.Notes, m.Published);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
      throw std::runtime_error("ed25519 sign failed");
    return base64::encode(std::string_view(reinterpret_cast<char*>(sig), len));
  }
  updater::Manifest signed_(updater::Manifest m) const {
    m.Signature = sign(m);
    return m;
  }
  static std::string toJson(const updater::Manifest& m) {
    return dumpJson(Json{{"version", m.Version}, {"url", m.URL},       {"sha256", m.SHA256},
                         {"notes", m.Notes},     {"published", m.Published}, {"signature", m.Signature}});
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Lower-case hex SHA-256 of bytes.
inline std::string sha256Hex(std::string_view data) {
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[d[i] >> 4]);
    out.push_back(kDigits[d[i] & 15]);
  }
  return out;
}

}  // namespace mavol::testing
