// Starting programs with CreateProcessW from an argument vector.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace bdx::win {

// One argument quoted so that the program's command-line parser reads it back
// unchanged (the rules of CommandLineToArgvW and the C runtime).
std::wstring quoteArg(const std::wstring& arg);
// The whole command line of an argument vector.
std::wstring commandLine(const std::vector<std::string>& argv);

struct startOptions {
  bool hidden = false;  // no console window, window shown hidden
};
struct startedProcess {
  bool ok = false;
  std::string error;
};
// Starts the program and does not wait for it.
startedProcess startProcess(const std::vector<std::string>& argv, const startOptions& opt);

// Runs the program with its window hidden, collects standard output (and
// standard error when merged) and waits for its end.
platform::ProgramResult runAndCapture(const std::vector<std::string>& argv, bool mergeStderr);

}  // namespace bdx::win
