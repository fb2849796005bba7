// A certificate for loopback servers that speak TLS, and a way to make the
// program trust it without touching the system's own trust store.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace bdxtest {

// A self-signed certificate for 127.0.0.1, made once per test process.
struct TestCert {
  fs::path cert, key;
};
const TestCert& testCert();

// A launcher that starts the program in a mount namespace of its own in which
// the system's trust store also holds `cert`: a bundle of the store and the
// certificate (written into `dir`) is bound over the store's file there, and
// nothing outside the program sees it.
std::vector<std::string> trustingLauncher(const fs::path& cert, const fs::path& dir);

}  // namespace bdxtest
