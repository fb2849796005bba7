/*
 * Makes the shared test certificate with openssl, and builds a launcher that binds a combined
 * trust bundle over the system store for one child only.
 */
#include "support/tls.h"

#include <stdexcept>

#include "support/process.h"

namespace bdxtest {

const TestCert& testCert() {
  // Both statics live for the whole test process. The certificate is made on the first call only,
  // and its folder is removed at normal exit.
  static TempDir dir;
  static const TestCert cert = [] {
    TestCert c{dir / "cert.pem", dir / "key.pem"};
    const auto r = runToEnd({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", c.key.string(),
                             "-out", c.cert.string()});
    if (r.exitCode != 0) throw std::runtime_error("openssl req failed: " + r.err);
    // Servers that drop their privileges read it as another user.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(c.key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                               fs::perms::group_read);
    return c;
  }();
  return cert;
}

std::vector<std::string> trustingLauncher(const fs::path& cert, const fs::path& dir) {
  const fs::path store = "/etc/ssl/certs/ca-certificates.crt";
  const fs::path bundle = dir / "bundle.crt";
  writeFile(bundle, readFile(store) + "\n" + readFile(cert));
  // In the shell, $0 is the bundle and $1 the store. After the bind, shift drops the store, so $@
  // is exactly the command appended after this launcher.
  return {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
          "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", bundle.string(), store.string()};
}

}  // namespace bdxtest
