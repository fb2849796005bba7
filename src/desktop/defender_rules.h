// The anti-malware scan's rules: whether a finished task is scanned and which
// path, where the command-line scanner is looked for, and how it is called.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/task.h"

namespace bdx {

// The path to scan after a task finished: its folder joined with its file
// name (a torrent's top-level file or folder); empty when there is none or
// scanning is off.
std::string scanPathAfterCompletion(bool scanDefender, const taskData& d);

struct scannerSearch {
  std::function<std::string(const std::string& name)> env;  // empty when unset
  // The names of the directories in a folder (any order); empty when unreadable.
  std::function<std::vector<std::string>(const std::string& dir)> subdirs;
  std::function<bool(const std::string& path)> exists;
  std::function<std::string(const std::string& dir, const std::string& sub)> join;
};
// ProgramFiles\Windows Defender\MpCmdRun.exe, else the platform folders under
// ProgramData in descending name order; empty when none exists.
std::string findMpCmdRunWith(const scannerSearch& s);

// The scanner's full command line: a custom scan of one file or folder.
std::vector<std::string> scannerCommandLine(const std::string& scanner, const std::string& path);

}  // namespace bdx
