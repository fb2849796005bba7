/*
 * Implements the helpers for the Windows tests: UTF-8 to wide string and path conversion, polling
 * with a deadline, whole-file I/O, a temporary folder with a non-ASCII name, child processes with
 * a merged environment, loopback HTTP calls, and access to windows, the registry and the
 * clipboard. App ties these together. Its constructor lays out a private copy of Brindlex.exe with
 * fake program folders and an environment map. start launches it through Process on the port
 * freePort picked, and waitReady polls /api/status until it answers 200. installRecorder and
 * recordedStarts share files named after the recorder's path plus .exitcode, .output and .args.
 */
#include "support/win_support.h"

#include <httplib.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/strutil.h"
#include "base/utf16.h"

namespace wt {

// Each UTF-16 code unit is copied into a 16-bit wchar_t, so surrogate pairs pass through
// unchanged.
std::wstring W(const std::string& utf8) {
  std::u16string u = bdx::utf8ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}
std::string U(const std::wstring& w) { return bdx::utf16ToUtf8(std::u16string(w.begin(), w.end())); }
fs::path P(const std::string& utf8) { return fs::path(W(utf8)); }
std::string S(const fs::path& p) { return U(p.native()); }

// n is the count of characters written, so the terminator is not part of the path.
fs::path buildDir() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// pred is checked every 100 ms. The last call after the deadline counts a condition that came true
// during the final sleep, and a zero limit still checks once.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// Binary mode keeps CRLF bytes as they are. A file that cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent folders are created first, and trunc replaces any earlier content.
void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A trailing '\r' is dropped, so LF and CRLF files give the same lines. A final newline adds no
// empty last element.
std::vector<std::string> readLines(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(p));
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

TempDir::TempDir() {
  wchar_t tmp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, tmp);
  // The suffix has at most eight digits: a draw of 1234567891 gives 34567891.
  std::mt19937_64 rng(std::random_device{}() ^ GetTickCount64());
  // A name outside ASCII, so every path the program gets exercises UTF-8 handling.
  path_ = fs::path(tmp) / (L"bdx-测试-" + std::to_wstring(rng() % 100000000));
  fs::create_directories(path_);
}

// Removal is retried 20 times, 100 ms apart, because a child that just exited may still hold
// files. Errors go to ec, so the destructor never throws, and a folder that survives is left in
// place.
TempDir::~TempDir() {
  std::error_code ec;
  for (int i = 0; i < 20; ++i) {
    fs::remove_all(path_, ec);
    if (!fs::exists(path_)) return;
    std::this_thread::sleep_for(100ms);
  }
}

// Binding to port 0 makes the system choose an unused loopback port, which getsockname reads back.
// The socket is closed before returning, so the port is likely free but not reserved.
int freePort() {
  static bool init = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)init;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  closesocket(s);
  return ntohs(sa.sin_port);
}

static std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t bs = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++bs;
      continue;
    }
    out.append(c == L'"' ? bs * 2 + 1 : bs, L'\\');
    bs = 0;
    out += c;
  }
  out.append(bs * 2, L'\\');
  return out + L"\"";
}

// A child that is still running is killed before its handle is closed.
Process::~Process() {
  kill();
  if (proc_) CloseHandle(proc_);
}

void Process::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // Names compare case-insensitively, as Windows does, so an override of "path" replaces "Path"
  // instead of adding a second entry.
  std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
      [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring kv = p;
      // The search starts at index 1, so entries whose name begins with '=', such as per-drive
      // folders, keep that character in the name.
      size_t eq = kv.find(L'=', 1);
      if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) vars.erase(W(k));
    else vars[W(k)] = W(v);
  }
  std::wstring block;
  // Each name=value pair ends in a NUL, in map order, and one more NUL closes the block.
  for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
  block += L'\0';
  std::wstring cl;
  for (const auto& a : argv) cl += (cl.empty() ? L"" : L" ") + quoteArg(W(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may modify the command line, which is why it gets the writable cl.data(). Only
  // the process handle is kept.
  if (!CreateProcessW(nullptr, cl.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                      &si, &pi))
    throw std::runtime_error("cannot start " + argv[0]);
  CloseHandle(pi.hThread);
  proc_ = pi.hProcess;
  pid_ = pi.dwProcessId;
}

// A zero wait answers at once. A Process that was never started reports false.
bool Process::running() const { return proc_ && WaitForSingleObject(proc_, 0) == WAIT_TIMEOUT; }

std::optional<DWORD> Process::wait(std::chrono::milliseconds limit) {
  // nullopt means either never started or not finished within limit.
  if (!proc_ || WaitForSingleObject(proc_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(proc_, &code);
  return code;
}

void Process::kill() {
  if (running()) {
    // The exit code 99 marks a forced end. The wait lets callers see the process gone.
    TerminateProcess(proc_, 99);
    WaitForSingleObject(proc_, 5000);
  }
}

// On no response (refused or timed out) the default Reply with status 0 is returned, which
// waitReady treats as not ready.
Reply httpGet(int port, const std::string& path, std::chrono::milliseconds limit) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(limit);
  c.set_read_timeout(limit);
  auto r = c.Get(path.c_str());
  if (!r) return {};
  return {r->status, r->body};
}

Reply httpPost(int port, const std::string& path, const std::string& json, std::chrono::milliseconds limit) {
  httplib::Client c("127.0.0.1", port);
  // The connect timeout is fixed, and limit governs only the wait for the answer.
  c.set_connection_timeout(10s);
  c.set_read_timeout(limit);
  auto r = c.Post(path.c_str(), json, "application/json");
  if (!r) return {};
  return {r->status, r->body};
}

// The context travels through LPARAM. The callback always returns TRUE, so every top-level window
// is visited. The class name must match exactly, case included.
std::vector<HWND> windowsOf(DWORD pid, const std::wstring& cls) {
  struct Ctx {
    DWORD pid;
    std::wstring cls;
    std::vector<HWND> out;
  } ctx{pid, cls, {}};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        if (owner != c->pid) return TRUE;
        if (!c->cls.empty()) {
          wchar_t name[256];
          GetClassNameW(h, name, 256);
          if (c->cls != name) return TRUE;
        }
        c->out.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.out;
}

std::wstring windowText(HWND h) {
  wchar_t buf[2048];
  int n = static_cast<int>(SendMessageTimeoutW(h, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG,
                                                2000, nullptr));
  // The result comes from GetWindowTextW, limited to 2048 characters including the terminator. A
  // window reporting zero length gives an empty string.
  n = GetWindowTextLengthW(h) > 0 ? GetWindowTextW(h, buf, 2048) : 0;
  return std::wstring(buf, n > 0 ? n : 0);
}

std::vector<std::wstring> childTexts(HWND h) {
  std::vector<std::wstring> out;
  // All descendants are visited, not only direct children.
  EnumChildWindows(
      h,
      [](HWND c, LPARAM lp) -> BOOL {
        wchar_t buf[2048];
        LRESULT n = 0;
        // A hung window is skipped after at most 2 s. n then stays 0 and an empty entry is added.
        SendMessageTimeoutW(c, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000,
                            reinterpret_cast<PDWORD_PTR>(&n));
        reinterpret_cast<std::vector<std::wstring>*>(lp)->push_back(std::wstring(buf, static_cast<size_t>(n)));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

std::optional<std::string> regRead(HKEY root, const std::string& key, const std::string& name) {
  wchar_t buf[8192];
  DWORD size = sizeof buf;
  // Only REG_SZ values are accepted. size is in bytes and includes the NUL: "abc" gives 8 bytes,
  // so 4 units minus the terminator leaves 3.
  if (RegGetValueW(root, W(key).c_str(), W(name).c_str(), RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return U(std::wstring(buf, size / sizeof(wchar_t) ? size / sizeof(wchar_t) - 1 : 0));
}

void regWrite(HKEY root, const std::string& key, const std::string& name, const std::string& data) {
  std::wstring d = W(data);
  // The size counts the terminator: "abc" is (3+1)*2 = 8 bytes. The key is created if it is
  // missing.
  RegSetKeyValueW(root, W(key).c_str(), W(name).c_str(), REG_SZ, d.c_str(),
                  static_cast<DWORD>((d.size() + 1) * sizeof(wchar_t)));
}

void regDeleteTree(HKEY root, const std::string& key) { RegDeleteTreeW(root, W(key).c_str()); }

void setClipboard(const std::string& text) {
  std::wstring w = W(text);
  // Opening is retried for about a second because another process may hold the clipboard.
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) std::this_thread::sleep_for(20ms);
  EmptyClipboard();
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
  memcpy(GlobalLock(mem), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(mem);
  // After this call the system owns mem, so it is not freed here.
  SetClipboardData(CF_UNICODETEXT, mem);
  CloseClipboard();
}

std::optional<std::string> clipboardText() {
  for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) std::this_thread::sleep_for(20ms);
  std::optional<std::string> out;
  // Without Unicode text on the clipboard, nullopt is returned.
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    out = U(static_cast<const wchar_t*>(GlobalLock(h)));
    GlobalUnlock(h);
  }
  CloseClipboard();
  return out;
}

std::vector<std::string> browserLog() {
  const char* unixPath = std::getenv("BRINDLEX_BROWSER_LOG");
  if (!unixPath) return {};
  // The variable holds a host path, and Wine's Z: drive is the host root, so /tmp/b.log becomes
  // Z:\tmp\b.log.
  std::string p = std::string("Z:") + unixPath;
  std::replace(p.begin(), p.end(), '/', '\\');
  return readLines(P(p));
}

// port_ is taken before the child starts and is passed to it on the command line.
App::App() : port_(freePort()) {
  fs::create_directories(dir());
  fs::copy_file(buildDir() / L"Brindlex.exe", exe());
  fs::create_directories(dir() / L"extension");
  fs::create_directories(dir() / L"extension-firefox");
  writeFile(dir() / L"extension-firefox" / L"manifest.json", "{}");
  fs::create_directories(fakeProgramFiles());
  fs::create_directories(fakeProgramFilesX86());
  fs::create_directories(fakeProgramData());
  fs::create_directories(downloads());
  // Wine gives a 64-bit program the ProgramFiles of its parent's ProgramW6432.
  env_["ProgramFiles"] = S(fakeProgramFiles());
  env_["ProgramW6432"] = S(fakeProgramFiles());
  env_["ProgramFiles(x86)"] = S(fakeProgramFilesX86());
  // An empty value makes Process::start remove LocalAppData from the child's environment.
  env_["LocalAppData"] = "";
  env_["ProgramData"] = S(fakeProgramData());
}

// Members are then destroyed in reverse order. proc_ kills any remaining child before root_
// deletes the folder it used.
App::~App() {
  if (proc_.running()) quit();
}

std::string App::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void App::start(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv{S(exe()), "-port", std::to_string(port_), "-dir", S(downloads())};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  proc_.start(argv, env_);
}

bool App::waitReady(std::chrono::milliseconds limit) {
  return waitUntil([&] { return httpGet(port_, "/api/status", 2s).status == 200; }, limit);
}

void App::quit() {
  // The reply is ignored because the process may exit before answering. A child still alive after
  // 15 s is killed.
  httpPost(port_, "/api/quit", "", 5s);
  if (!proc_.wait(15s)) proc_.kill();
}

bool App::waitLog(const std::string& needle, std::chrono::milliseconds limit) const {
  // The log file is reread on every poll.
  return waitUntil([&] { return log().find(needle) != std::string::npos; }, limit);
}

void installRecorder(const fs::path& at, int exitCode, const std::string& output) {
  fs::create_directories(at.parent_path());
  fs::copy_file(buildDir() / L"recorder.exe", at, fs::copy_options::overwrite_existing);
  // The exit code and output go in files next to the copy, named after it. An empty output writes
  // no file.
  writeFile(fs::path(at.native() + L".exitcode"), std::to_string(exitCode));
  if (!output.empty()) writeFile(fs::path(at.native() + L".output"), output);
}

std::vector<std::vector<std::string>> recordedStarts(const fs::path& at) {
  std::vector<std::vector<std::string>> out;
  // Each line is one start. Arguments are separated by 0x1F, so spaces and quotes inside them
  // survive.
  for (const auto& line : readLines(fs::path(at.native() + L".args"))) out.push_back(bdx::split(line, '\x1f'));
  return out;
}

// A listening loopback socket on port 0 gets a fresh port. Its row in the table is then looked up.
bool tcpOwnersReported() {
  WSADATA d;
  WSAStartup(MAKEWORD(2, 2), &d);
  SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  bool found = false, owned = false;
  if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(l, 1) == 0 &&
      ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    DWORD size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    std::vector<char> buf(size + 4096);
    size = static_cast<DWORD>(buf.size());
    if (::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) == NO_ERROR) {
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        // Both values are in network byte order, held in the low 16 bits, so they compare without
        // ntohs.
        if (static_cast<u_short>(t->table[i].dwLocalPort) != sa.sin_port) continue;
        found = true;
        owned = t->table[i].dwOwningPid == ::GetCurrentProcessId();
      }
    }
  }
  ::closesocket(l);
  // This balances only this function's own WSAStartup, so the startup done in freePort stays in
  // effect.
  WSACleanup();
  return found && owned;
}

}  // namespace wt
