// Helpers for the tests that run under Wine: temporary folders, child
// processes with their own environment, the control API of a running
// Brindlex.exe, windows of another process, the registry and the clipboard.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wt {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::wstring W(const std::string& utf8);
std::string U(const std::wstring& w);
fs::path P(const std::string& utf8);
std::string S(const fs::path& p);

// The folder of the test program, where Brindlex.exe and recorder.exe are built.
fs::path buildDir();

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s);

std::string readFile(const fs::path& p);
void writeFile(const fs::path& p, const std::string& data);
std::vector<std::string> readLines(const fs::path& p);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int freePort();

// Whether this system's TCP table names the process owning each loopback
// socket. Windows does; Wine 8 leaves many rows at owner 0 (every socket of
// the asking process itself, for one), and the program's same-user check
// (rightly) refuses what it cannot place.
bool tcpOwnersReported();

class Process {
 public:
  ~Process();
  // Starts the program with the environment of this process plus `env`
  // (an empty value removes a variable).
  void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  bool running() const;
  std::optional<DWORD> wait(std::chrono::milliseconds limit);
  void kill();
  DWORD pid() const { return pid_; }

 private:
  HANDLE proc_ = nullptr;
  DWORD pid_ = 0;
};

struct Reply {
  int status = 0;  // 0 when there was no answer
  std::string body;
};
Reply httpGet(int port, const std::string& path, std::chrono::milliseconds limit = 10s);
Reply httpPost(int port, const std::string& path, const std::string& json, std::chrono::milliseconds limit = 60s);

// The top-level windows of a process, optionally of one class.
std::vector<HWND> windowsOf(DWORD pid, const std::wstring& cls = L"");
std::wstring windowText(HWND h);
// The text of every child window (labels, buttons, edits).
std::vector<std::wstring> childTexts(HWND h);

std::optional<std::string> regRead(HKEY root, const std::string& key, const std::string& name);
void regWrite(HKEY root, const std::string& key, const std::string& name, const std::string& data);
void regDeleteTree(HKEY root, const std::string& key);

void setClipboard(const std::string& text);
std::optional<std::string> clipboardText();

// The URLs the recording browser of the test stage received (one per line).
std::vector<std::string> browserLog();

// One installation of Brindlex.exe in a folder of its own (so its state lives
// there), with the extension folders beside it and a fake program folder.
class App {
 public:
  App();
  ~App();
  void start(const std::vector<std::string>& extraArgs = {});
  bool waitReady(std::chrono::milliseconds limit = 60s);
  // Asks it to quit over the API and waits for the end.
  void quit();
  fs::path dir() const { return root_.path() / "app"; }
  fs::path exe() const { return dir() / "Brindlex.exe"; }
  fs::path fakeProgramFiles() const { return root_.path() / "pf"; }
  fs::path fakeProgramFilesX86() const { return root_.path() / "pf86"; }
  fs::path fakeProgramData() const { return root_.path() / "pd"; }
  fs::path downloads() const { return root_.path() / "downloads"; }
  fs::path logFile() const { return dir() / "brindlex-startup.log"; }
  std::string log() const { return readFile(logFile()); }
  bool waitLog(const std::string& needle, std::chrono::milliseconds limit = 30s) const;
  int port() const { return port_; }
  std::string url() const;
  Reply get(const std::string& path) const { return httpGet(port_, path); }
  Reply post(const std::string& path, const std::string& json) const { return httpPost(port_, path, json); }
  std::map<std::string, std::string>& env() { return env_; }
  Process& process() { return proc_; }

 private:
  TempDir root_;
  int port_;
  std::map<std::string, std::string> env_;
  Process proc_;
};

// A copy of recorder.exe at `at`, answering with `exitCode` and `output`.
void installRecorder(const fs::path& at, int exitCode = 0, const std::string& output = "");
// Each start of the recorder at `at`: its arguments.
std::vector<std::vector<std::string>> recordedStarts(const fs::path& at);

}  // namespace wt
