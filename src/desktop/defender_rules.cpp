/*
 * Decides which path a finished task's scan covers, looks for MpCmdRun.exe through injected system
 * callbacks, and builds the scanner's argument list, whose first element is the program found.
 */
#include "desktop/defender_rules.h"

#include <algorithm>

#include "base/strutil.h"

namespace bdx {

std::string scanPathAfterCompletion(bool scanDefender, const taskData& d) {
  if (!scanDefender || d.Filename.empty()) return "";
  return joinPath(d.Dir, d.Filename);
}

std::string findMpCmdRunWith(const scannerSearch& s) {
  if (std::string pf = s.env("ProgramFiles"); !pf.empty()) {
    std::string p = s.join(pf, "Windows Defender\\MpCmdRun.exe");
    if (s.exists(p)) return p;
  }
  if (std::string pd = s.env("ProgramData"); !pd.empty()) {
    const std::string platforms = s.join(pd, "Microsoft\\Windows Defender\\Platform");
    std::vector<std::string> names = s.subdirs(platforms);
    // Plain character order, newest-looking name first.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const auto& n : names) {
      std::string p = s.join(s.join(platforms, n), "MpCmdRun.exe");
      if (s.exists(p)) return p;
    }
  }
  return "";
}

std::vector<std::string> scannerCommandLine(const std::string& scanner, const std::string& path) {
  return {scanner, "-Scan", "-ScanType", "3", "-File", path};
}

}  // namespace bdx
