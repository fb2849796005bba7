// Random bytes and digests: OpenSSL on Linux, the system's CNG on Windows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace bdx::platform {

// n bytes from the system's cryptographic random source.
std::string randomBytes(size_t n);

// MD5 and SHA-256 of one stream of bytes, fed once.
class FileDigests {
 public:
  FileDigests();
  ~FileDigests();
  FileDigests(const FileDigests&) = delete;
  FileDigests& operator=(const FileDigests&) = delete;
  void update(const char* data, size_t n);
  // Lower-case hexadecimal digests; call once.
  void finish(std::string& md5Hex, std::string& sha256Hex);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One digest of one stream of bytes, of any of the algorithms that files are
// published with.
enum class DigestAlgo { MD5, SHA1, SHA256, SHA512 };

class Digest {
 public:
  explicit Digest(DigestAlgo algo);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  DigestAlgo algo() const { return algo_; }
  void update(const char* data, size_t n);
  // Lower-case hexadecimal; call once.
  std::string finishHex();

 private:
  struct Impl;
  DigestAlgo algo_;
  std::unique_ptr<Impl> impl_;
};

// Raw 20-byte SHA-1 digest.
std::string sha1(std::string_view data);
// Lower-case hexadecimal SHA-256.
std::string sha256Hex(std::string_view data);

}  // namespace bdx::platform
