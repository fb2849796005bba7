// The anti-malware scan of finished files with the system's command-line
// scanner. Its outcome goes to the start-up log only.
#include <windows.h>

#include <filesystem>

#include "platform/startup_log.h"
#include "base/strutil.h"
#include "desktop/defender_rules.h"
#include "desktop/desktop.h"
#include "platform/platform.h"
#include "platform/windows/wintext.h"

namespace bdx {

namespace {

// Returns an empty string for an unset variable; the second call's length leaves out the NUL, so
// the resize trims it.
std::string envUtf8(const std::string& name) {
  std::wstring w = win::widen(name);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), v.data(), n);
  v.resize(n);
  return win::narrow(v);
}

}  // namespace

std::string findMpCmdRun() {
  scannerSearch s;
  s.env = envUtf8;
  s.subdirs = [](const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // Listing stops at the first iteration error and returns the names gathered so far.
    for (std::filesystem::directory_iterator it(platform::pathFromUtf8(dir), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code ec2;
      // Only the subfolder's own name is kept, not its full path; an entry whose type cannot be
      // read is skipped.
      if (it->is_directory(ec2)) names.push_back(platform::pathToUtf8(it->path().filename()));
    }
    return names;
  };
  s.exists = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(platform::pathFromUtf8(p), ec);
  };
  s.join = [](const std::string& dir, const std::string& sub) {
    return platform::pathToUtf8(platform::pathFromUtf8(dir) / platform::pathFromUtf8(sub));
  };
  // findMpCmdRunWith decides the search order; this supplies only environment and file-system
  // access.
  return findMpCmdRunWith(s);
}

void scanWithDefender(const std::string& path) {
  const std::string scanner = findMpCmdRun();
  if (scanner.empty()) {
    slogf("defender: MpCmdRun.exe not found, skipping scan of %s", path.c_str());
    return;
  }
  platform::ProgramResult r = platform::runProgram(scannerCommandLine(scanner, path), true);
  // A scan that did not start and one that exited non-zero are logged the same way, with the error
  // text and the trimmed output.
  if (!r.started || r.exitCode != 0) {
    slogf("defender: scan of %s finished with %s: %s", path.c_str(), r.error.c_str(), trim(r.output).c_str());
    return;
  }
  slogf("defender: scan of %s completed clean", path.c_str());
}

}  // namespace bdx
