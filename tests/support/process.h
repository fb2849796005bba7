// Child processes for tests, and a running Brindlex instance in its own
// temporary world (program folder, home folder, recording desktop commands).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/temp_dir.h"

namespace bdxtest {

// Polls `pred` until it holds; false when `limit` passed first.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));

class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv with the environment changes applied (an empty value unsets).
  void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
             const fs::path& cwd = {});
  // Waits for the end; nothing when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig);
  bool running();
  pid_t pid() const { return pid_; }
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // The exit status; 128+signal when ended by a signal.
  int exitCode() const { return exit_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = true;
  int exit_ = -1;
  TempDir io_;
};

struct RunResult {
  int exitCode = -1;
  std::string out, err;
};
RunResult runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

// One program installation: the binary linked into a folder of its own (so its
// state lives there), a home folder, and desktop commands that only record.
class Instance {
 public:
  Instance();
  ~Instance();
  // Starts the program and waits until /api/status answers.
  void start(const std::vector<std::string>& extraArgs = {});
  // A command that runs the program (its arguments follow), such as setpriv
  // with reduced privileges; empty to start it directly.
  void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // The working directory the program starts in; the test's own when empty.
  void setWorkingDir(fs::path dir) { cwd_ = std::move(dir); }
  void stop(int sig = 15);  // SIGTERM by default; waits for the end
  int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(20));

  Api& api() { return *api_; }
  fs::path appDir() const { return root_ / "app"; }
  fs::path home() const { return root_ / "home"; }
  fs::path downloads() const { return root_ / "downloads"; }
  fs::path binary() const { return appDir() / "brindlex"; }
  fs::path stateFile() const { return appDir() / "valtrune-state.json"; }
  fs::path logFile() const { return appDir() / "brindlex-startup.log"; }
  // Lines that the recording xdg-open received.
  std::vector<std::string> openedTargets() const;
  std::map<std::string, std::string>& env() { return env_; }
  // Rewrites the state file: settings keys beyond downloadDir/btDHT (a JSON
  // fragment such as "\"maxConcurrent\":2") and the task list.
  void writeState(const std::string& extraSettings, const std::string& tasksJSON = "null");
  Process& process() { return proc_; }
  int port() const { return port_; }

 private:
  TempDir tmp_;
  fs::path root_;
  int port_;
  std::map<std::string, std::string> env_;
  Process proc_;
  std::vector<std::string> launcher_;
  fs::path cwd_;
  std::unique_ptr<Api> api_;
};

}  // namespace bdxtest
