// Random bytes and digests from the system's CNG (BCrypt), behind the same
// interface as OpenSSL in the Linux build.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "base/strutil.h"
#include "platform/crypto.h"

namespace bdx::platform {

namespace {

// One hash object; algorithm providers are opened once and shared.
class cngHash {
 public:
  // Each object opens its own provider and one hash, and throws if either call fails. The length
  // property is the digest size in bytes: 16 for MD5 and 32 for SHA-256.
  explicit cngHash(LPCWSTR alg) {
    if (BCryptOpenAlgorithmProvider(&alg_, alg, nullptr, 0) != 0 ||
        BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, 0) != 0)
      throw std::runtime_error("digest unavailable");
    DWORD len = 0, got = 0;
    BCryptGetProperty(alg_, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&len), sizeof len, &got, 0);
    len_ = len;
  }
  ~cngHash() {
    if (hash_) BCryptDestroyHash(hash_);
    if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  cngHash(const cngHash&) = delete;
  cngHash& operator=(const cngHash&) = delete;

  void update(const char* data, size_t n) {
    while (n > 0) {
      // BCryptHashData takes a ULONG length, so input is fed in pieces of at most 2^30 bytes. A 3
      // GiB buffer takes three calls, and n of 0 makes none.
      ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
      BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), chunk, 0);
      data += chunk;
      n -= chunk;
    }
  }
  // Returns raw digest bytes, len_ long. No reusable flag was given at creation, so a finished
  // object takes no further data.
  std::string finish() {
    std::string out(len_, '\0');
    BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0);
    return out;
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  DWORD len_ = 0;
};

std::string digest(LPCWSTR alg, std::string_view data) {
  cngHash h(alg);
  h.update(data.data(), data.size());
  return h.finish();
}

}  // namespace

// n of 0 returns an empty string without calling the system. A failure throws instead of returning
// zero bytes.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw std::runtime_error("random source unavailable");
  return out;
}

// Both hashes get the same bytes, so one pass over a file yields both digests.
struct FileDigests::Impl {
  cngHash md5{BCRYPT_MD5_ALGORITHM};
  cngHash sha{BCRYPT_SHA256_ALGORITHM};
};

FileDigests::FileDigests() : impl_(std::make_unique<Impl>()) {}
FileDigests::~FileDigests() = default;

void FileDigests::update(const char* data, size_t n) {
  impl_->md5.update(data, n);
  impl_->sha.update(data, n);
}

void FileDigests::finish(std::string& md5Hex, std::string& sha256Hex) {
  md5Hex = hexLower(impl_->md5.finish());
  sha256Hex = hexLower(impl_->sha.finish());
}

struct Digest::Impl {
  explicit Impl(LPCWSTR alg) : h(alg) {}
  cngHash h;
};

// Any value other than MD5, SHA1 or SHA256 selects SHA-512.
Digest::Digest(DigestAlgo algo)
    : algo_(algo),
      impl_(std::make_unique<Impl>(algo == DigestAlgo::MD5      ? BCRYPT_MD5_ALGORITHM
                                   : algo == DigestAlgo::SHA1   ? BCRYPT_SHA1_ALGORITHM
                                   : algo == DigestAlgo::SHA256 ? BCRYPT_SHA256_ALGORITHM
                                                                : BCRYPT_SHA512_ALGORITHM)) {}
Digest::~Digest() = default;

void Digest::update(const char* data, size_t n) { impl_->h.update(data, n); }

std::string Digest::finishHex() { return hexLower(impl_->h.finish()); }

// sha1 returns the 20 raw bytes, while sha256Hex returns lowercase hex.
std::string sha1(std::string_view data) { return digest(BCRYPT_SHA1_ALGORITHM, data); }
std::string sha256Hex(std::string_view data) { return hexLower(digest(BCRYPT_SHA256_ALGORITHM, data)); }

}  // namespace bdx::platform
