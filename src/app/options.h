// The command line: -port, -dir, -version, -tray, with one or two dashes and the
// value after '=' or as the next argument. Parsing stops at the first argument
// that is not an option; the rest may hold a launch target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bdx {

struct Options {
  int64_t port = 18080;
  std::string dir;
  bool version = false;
  bool tray = false;
  std::vector<std::string> rest;  // arguments after the options
};

struct ParseOutcome {
  enum class Kind { Run, Help, Error } kind = Kind::Run;
  std::string message;  // for Error: what was wrong
};

// args: the arguments after the program name.
ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out);
std::string usageText(const std::string& program);

}  // namespace bdx
