/*
 * Keeps one 32-byte key per data directory and uses it to turn texts into prefixed Base64 strings
 * with AES-256-GCM, and back. Load comes first: it reads or creates the key file and builds the
 * Impl that holds the key and the fetched cipher. Copies of a Box point at that same Impl, which
 * Seal and Open only read; each call makes its own cipher context. Failures travel back as Result
 * errors, and key bytes in Load's temporary buffers are wiped once copied.
 */
#include "secretbox/secretbox.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"

namespace mavol::secretbox {

namespace {

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr const char* kKeyFile = "secret.key";

const char* const kCorrupt = "secretbox: corrupt value";
const char* const kCannotDecrypt = "secretbox: cannot decrypt (key changed?)";

// Lets the context be freed on every return path, including the failing ones.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Serialises first loads within the process; link(2) covers other processes.
std::mutex gLoadMutex;

// Creates the key file with fresh random bytes, or, when another process got there first,
// returns what it wrote. The file appears complete or not at all.
Result<std::string> createKeyFile(const std::string& dataDir, const std::string& keyPath) {
  std::array<unsigned char, kKeyLen> key;
  // RAND_bytes reports success only with 1; after any other result the array must not become a
  // key.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return fail("secretbox: cannot read random bytes");
  std::string bytes(reinterpret_cast<const char*>(key.data()), key.size());
  OPENSSL_cleanse(key.data(), key.size());

  // The temporary file sits in the same directory because link(2) cannot cross file systems.
  // mkostemp replaces the X's in place, so tmp then holds the real name for the later link and
  // unlink.
  std::string tmp = paths::join(dataDir, std::string(".") + kKeyFile + ".tmp-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(files::errnoText("create", tmp, errno));
  // The error number arrives by value, so close and unlink cannot change what the message reports.
  auto abandon = [&](int err, std::string_view op) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(files::errnoText(op, tmp, err));
  };
  if (::fchmod(fd, 0600) != 0) return abandon(errno, "chmod");
  size_t off = 0;
  // write may take fewer bytes than asked: after 20 of 32, the next call sends the remaining 12
  // from offset 20.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  // The contents reach the disk before the final name exists, so that name never stands for a
  // half-stored key.
  if (::fsync(fd) != 0) return abandon(errno, "fsync");
  ::close(fd);

  // link(2) never replaces an existing file, so a key written by a concurrent start survives.
  int rc = ::link(tmp.c_str(), keyPath.c_str());
  // Saved at once, since the unlink below may overwrite errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return files::readFile(keyPath);
    return fail(files::errnoText("link", keyPath, err));
  }
  // Syncing the directory makes the new name itself durable. This is best effort: a failure here
  // does not fail the load.
  if (int dfd = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return bytes;
}

}  // namespace

struct Box::Impl {
  std::array<unsigned char, kKeyLen> key{};
  EVP_CIPHER* cipher = nullptr;

  // Runs when the last Box copy goes. A null cipher, left by a failed fetch, is accepted by
  // EVP_CIPHER_free.
  ~Impl() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_CIPHER_free(cipher);
  }
};

Result<Box> Load(const std::string& dataDir) {
  std::lock_guard lock(gLoadMutex);
  const std::string keyPath = paths::join(dataDir, kKeyFile);
  auto key = files::readFile(keyPath);
  // Only a missing file leads to a new key. Any other read error is returned, because a
  // replacement key could not open the values sealed earlier.
  if (!key && key.error().is(ErrorKind::NotFound)) key = createKeyFile(dataDir, keyPath);
  if (!key) return fail(key.error());
  if (key->size() != kKeyLen) {
    OPENSSL_cleanse(key->data(), key->size());
    return fail("secretbox: bad key length");
  }
  auto impl = std::make_shared<Box::Impl>();
  std::copy(key->begin(), key->end(), impl->key.begin());
  OPENSSL_cleanse(key->data(), key->size());
  impl->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!impl->cipher) return fail("secretbox: AES-256-GCM is unavailable");
  return Box(std::move(impl));
}

// One buffer holds all three parts: a 5-byte text gives 12 + 5 + 16 = 33 bytes, with ciphertext at
// offset 12 and the tag at 17.
Result<std::string> Box::Seal(std::string_view text) const {
  if (text.empty()) return std::string();
  std::string raw(kNonceLen + text.size() + kTagLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (RAND_bytes(out, static_cast<int>(kNonceLen)) != 1)
    return fail("secretbox: cannot read random bytes");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // GCM ciphertext is as long as its text, and the tag can be fetched only after the final step.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), impl_->cipher, impl_->key.data(), out, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceLen, &len,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceLen + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          out + kNonceLen + text.size()) != 1)
    return fail("secretbox: cannot seal value");
  return std::string(kSealedPrefix) + base64::encode(raw);
}

Result<std::string> Box::Open(std::string_view value) const {
  if (!value.starts_with(kSealedPrefix)) return std::string(value);
  auto decoded = base64::decode(value.substr(kSealedPrefix.size()));
  if (!decoded || decoded->size() < kNonceLen) return fail(kCorrupt);
  const std::string& raw = *decoded;
  // From 12 to 27 bytes there is a nonce but no room for a tag; 28 bytes is the shortest input
  // that reaches the cipher.
  if (raw.size() < kNonceLen + kTagLen) return fail(kCannotDecrypt);
  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t ctLen = raw.size() - kNonceLen - kTagLen;
  std::string plain(ctLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  unsigned char tag[kTagLen];
  std::copy(in + kNonceLen + ctLen, in + raw.size(), tag);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The expected tag must be set before the final step, which compares it. Until that succeeds the
  // output is unauthenticated, so a failure wipes it.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), impl_->cipher, impl_->key.data(), in, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceLen, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(kCannotDecrypt);
  }
  return plain;
}

}  // namespace mavol::secretbox
