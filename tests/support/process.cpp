/*
 * Runs child processes with stdin from /dev/null and stdout and stderr captured in files, and
 * reaps them by polling waitpid. runToEnd combines start, a bounded wait and output capture.
 * Instance builds an isolated folder with a home, a downloads folder, shim desktop commands and a
 * state file. It then starts the binary under test on its own port and waits until its status
 * request returns 200.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bdxtest {

using namespace std::chrono_literals;

// A child that was never reaped is killed and waited for without a limit, so it does not outlive
// the object or linger as a zombie.
Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

// The child's environment is the inherited one plus `env`. An empty value removes a variable, so
// {"DISPLAY", ""} unsets DISPLAY rather than setting it empty. Variables come out sorted by name.
void Process::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const fs::path& cwd) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) vars.erase(k);
    else vars[k] = v;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  // These pointers point into `envStrings` and `argv`, which stay alive until the spawn below has
  // copied them.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Both files are truncated on each start, so out() and err() show only the latest child.
  std::string outPath = (io_.path() / "out").string(), errPath = (io_.path() / "err").string();
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals, whatever the calling thread had blocked, so SIGTERM
  // from signal() reaches it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // posix_spawnp resolves a name without a slash through this process's PATH, not the PATH passed
  // in `envp`.
  int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // `reaped_` is cleared only after a successful spawn.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  reaped_ = false;
}

// A normal exit returns its status, and a death by signal returns 128 plus the signal, so SIGKILL
// gives 137. The result is cached once reaped. A zero limit makes a single check.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (reaped_) return exit_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return exit_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Nothing is sent after reaping, since the pid may by then belong to another process.
void Process::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Reaps the child as a side effect if it has exited.
bool Process::running() { return !wait(0ms).has_value(); }

std::string Process::out() const { return readFile(io_.path() / "out"); }
std::string Process::err() const { return readFile(io_.path() / "err"); }

// On timeout the child is killed and given five more seconds. The exit code is -1 only if it still
// has not been reaped.
RunResult runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   std::chrono::milliseconds limit) {
  Process p;
  p.start(argv, env);
  RunResult r;
  auto code = p.wait(limit);
  if (!code) {
    p.signal(SIGKILL);
    code = p.wait(5s);
  }
  r.exitCode = code.value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

// ---- Instance ----

Instance::Instance() : root_(tmp_.path()), port_(freePort()) {
  // The binary is hard-linked into the test folder, and copied instead when linking fails, for
  // example across file systems.
  fs::create_directories(appDir());
  fs::create_directories(home());
  fs::create_directories(downloads());
  fs::create_directories(root_ / "bin");
  std::error_code ec;
  fs::create_hard_link(BRINDLEX_BINARY, binary(), ec);
  if (ec) fs::copy_file(BRINDLEX_BINARY, binary(), ec);
  // Desktop commands that only record what they were asked.
  writeFile(root_ / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" >> \"" + (root_ / "xdg-open.log").string() + "\"\n");
  // These shims succeed without doing anything. Replacing the permissions with 0755 makes all
  // three shims executable.
  writeFile(root_ / "bin" / "xdg-mime", "#!/bin/sh\nexit 0\n");
  writeFile(root_ / "bin" / "update-desktop-database", "#!/bin/sh\nexit 0\n");
  for (const char* n : {"xdg-open", "xdg-mime", "update-desktop-database"})
    fs::permissions(root_ / "bin" / n, fs::perms(0755), fs::perm_options::replace);
  // The shim folder comes first in PATH, so the shims shadow system commands. Proxy variables set
  // to empty are removed by start(), so the child connects directly.
  env_["HOME"] = home().string();
  env_["PATH"] = (root_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                        "NO_PROXY", "no_proxy"})
    env_[v] = "";
  // No desktop: no display for a folder chooser program, and a session bus
  // address that leads nowhere, so no portal of the machine's own answers.
  env_["DISPLAY"] = "";
  env_["WAYLAND_DISPLAY"] = "";
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-session-bus").string();
  // A state file that points downloads into the test's own folder.
  writeState("");
  api_ = std::make_unique<Api>(port_);
}

// `extraSettings` is a raw JSON fragment of members without braces. For example, "\"a\":1" yields
// settings {"downloadDir":"…","btDHT":false,"a":1}.
void Instance::writeState(const std::string& extraSettings, const std::string& tasksJSON) {
  writeFile(stateFile(), "{\"settings\":{\"downloadDir\":\"" + downloads().string() + "\",\"btDHT\":false" +
                             (extraSettings.empty() ? "" : "," + extraSettings) + "},\"tasks\":" + tasksJSON + "}");
}

// `pred` is checked before the deadline, so it runs at least once even with a zero limit. Checks
// are 20 ms apart.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Kills the instance outright, with no SIGTERM first.
Instance::~Instance() {
  if (proc_.pid() > 0 && proc_.running()) {
    proc_.signal(SIGKILL);
    proc_.wait(5s);
  }
}

// Entries of `launcher_` go before the binary, which gets its port through -port, followed by
// `extraArgs`. If the status request never succeeds, start throws with the child's stderr.
void Instance::start(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv = launcher_;
  for (const auto& a : {binary().string(), std::string("-port"), std::to_string(port_)}) argv.push_back(a);
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  proc_.start(argv, env_, cwd_);
  if (!waitReady()) throw std::runtime_error("instance did not come up: " + proc_.err());
}

// Stops early with false as soon as the process has exited.
bool Instance::waitReady(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (api_->get("/api/status").status == 200) return true;
    if (!proc_.running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The wait result is ignored. A process still alive after 20 s keeps running.
void Instance::stop(int sig) {
  proc_.signal(sig);
  proc_.wait(20s);
}

// Returns -1 when the process has not exited within `limit`.
int Instance::waitExit(std::chrono::milliseconds limit) {
  auto c = proc_.wait(limit);
  return c.value_or(-1);
}

// Each call of the xdg-open shim appends one line of its arguments, so each element is the
// argument list of one call.
std::vector<std::string> Instance::openedTargets() const {
  std::vector<std::string> out;
  std::string text = readFile(root_ / "xdg-open.log");
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace bdxtest
