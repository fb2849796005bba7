/*
 * Implements the folder, file, digest and port helpers that the other test support code shares.
 * TempDir creates a uniquely named folder under the system temporary directory and removes it with
 * all its contents on destruction.
 */
#include "support/temp_dir.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/crypto.h"

namespace bdxtest {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "bdxtest-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why the template is a writable string.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  // Creates missing parent folders first, then truncates any existing file.
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string sha256Of(const std::string& data) { return bdx::platform::sha256Hex(data); }

// Reads in 1 MiB chunks into FileDigests, which yields two digests; only `sha` is returned.
std::string sha256File(const fs::path& p) {
  bdx::platform::FileDigests d;
  std::ifstream f(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (f.gcount() > 0) d.update(buf.data(), static_cast<size_t>(f.gcount()));
  }
  std::string md5, sha;
  d.finish(md5, sha);
  return sha;
}

std::string randomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  size_t i = 0;
  // Uses four bytes per generator draw and one draw per leftover byte, so the same seed and length
  // give the same bytes. n=10 takes two full words and two single bytes.
  for (; i + 4 <= n; i += 4) {
    uint32_t v = rng();
    std::memcpy(&out[i], &v, 4);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng());
  return out;
}

// Binds to port 0 so the kernel picks a port, then closes the socket. Another process may take
// that port before the caller binds it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace bdxtest
