/*
 * OpenSSL's EVP interface provides the bodies of crypto.h. Each streaming digest keeps its context
 * behind a private Impl that is created and initialised in the constructor, fed by update and
 * finalised by one call. The one-shot helpers hash a whole buffer in a single EVP_Digest call.
 * Random bytes come from RAND_bytes.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "base/strutil.h"
#include "platform/crypto.h"

namespace bdx::platform {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // The call is skipped for zero bytes. Failure throws rather than returning fewer bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random source unavailable");
  return out;
}

// The contexts are allocated together with Impl and freed in its destructor.
struct FileDigests::Impl {
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  ~Impl() {
    EVP_MD_CTX_free(md5);
    EVP_MD_CTX_free(sha);
  }
};

FileDigests::FileDigests() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->md5, EVP_md5(), nullptr);
  EVP_DigestInit_ex(impl_->sha, EVP_sha256(), nullptr);
}
FileDigests::~FileDigests() = default;

void FileDigests::update(const char* data, size_t n) {
  EVP_DigestUpdate(impl_->md5, data, n);
  EVP_DigestUpdate(impl_->sha, data, n);
}

void FileDigests::finish(std::string& md5Hex, std::string& sha256Hex) {
  // The buffer fits the largest digest, and len is reset by each final: 16 bytes of MD5 give 32
  // hex characters, 32 bytes of SHA-256 give 64.
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->md5, buf, &len);
  md5Hex = hexLower(buf, len);
  EVP_DigestFinal_ex(impl_->sha, buf, &len);
  sha256Hex = hexLower(buf, len);
}

struct Digest::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestAlgo algo) : algo_(algo), impl_(std::make_unique<Impl>()) {
  // Any value other than the first three selects SHA-512.
  const EVP_MD* md = algo == DigestAlgo::MD5    ? EVP_md5()
                     : algo == DigestAlgo::SHA1 ? EVP_sha1()
                     : algo == DigestAlgo::SHA256 ? EVP_sha256()
                                                  : EVP_sha512();
  EVP_DigestInit_ex(impl_->ctx, md, nullptr);
}
Digest::~Digest() = default;

void Digest::update(const char* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string Digest::finishHex() {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, buf, &len);
  return hexLower(buf, len);
}

// Returns the raw digest bytes, so sha1 gives 20 bytes and sha256Hex encodes its 32 bytes as 64
// characters.
static std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(buf), len);
}

std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string sha256Hex(std::string_view data) { return hexLower(digest(EVP_sha256(), data)); }

}  // namespace bdx::platform
