// The browsers whose extension pages the Windows build opens: where their
// program files are looked for, and what the user is told.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace bdx {

struct browserInfo {
  const char* key;
  const char* name;
  const char* exeFile;   // browserExeFile
  const char* subPath;   // browserSubPath, below a program folder
  const char* extPage;   // the extensions page it is started on
  const char* extFolder; // the folder beside the program
};
// The entry of a browser key, or nothing for an unknown key.
const browserInfo* browserByKey(const std::string& key);

// What the search may ask of the system.
struct browserSearch {
  // The default value of an App Paths key: hive is "HKCU", "HKLM" or
  // "HKLM-WOW6432"; nothing when the key or value cannot be read.
  std::function<std::optional<std::string>(const std::string& hive, const std::string& exeFile)> appPath;
  std::function<std::string(const std::string& name)> env;  // empty when unset
  std::function<bool(const std::string& path)> exists;
  // Joins a folder and a backslash-separated sub-path.
  std::function<std::string(const std::string& dir, const std::string& sub)> join;
};
// The first existing candidate: App Paths of the user, of the machine, of the
// machine's 32-bit view, then ProgramFiles, ProgramFiles(x86) and LocalAppData.
std::string findBrowserExeWith(const browserInfo& b, const browserSearch& s);

enum class browserOutcome { FolderMissing, NotFound, StartFailed, StartedCopied, StartedNotCopied };
std::string browserExtMessage(browserOutcome o, const std::string& name);

}  // namespace bdx
