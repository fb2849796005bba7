// close-running.exe: ends the Brindlex that runs from one program file through
// the program's own quit route, so that the setup program can replace or
// remove that file and the program saves its state on the way out.
//
//   close-running.exe <full path of Brindlex.exe> [seconds to wait]
//
// Only processes whose image is exactly that file count, whatever their name;
// nothing is terminated. A running copy is found by the loopback listener it
// owns (any port: it may have been started with -port), and is asked with a
// POST of /api/quit to 127.0.0.1 on that port, as a second start of the
// program asks. The program answers only programs of its own user, so a
// copy that belongs to someone else stays running and is reported.
//
// Where the system names no owner for a listener (Wine does not always), the
// listeners whose owner is unknown are asked in turn, the default port first,
// when they answer as Brindlex, until the copies of that file have ended.
//
// Exit status: 0 nothing ran from that file; 10 it ran and has ended;
// 1 it still runs (refused, no control port, or too slow); 2 bad arguments.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

std::wstring fullPath(const std::wstring& p) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(p.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return p;
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n + 1);
  }
  // A short (8.3) spelling of the same file must compare equal too.
  std::wstring lng(32768, L'\0');
  DWORD n = GetLongPathNameW(out.c_str(), lng.data(), static_cast<DWORD>(lng.size()));
  if (n > 0 && n < lng.size()) {
    lng.resize(n);
    return lng;
  }
  return out;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring imageOf(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return L"";
  std::wstring buf(32768, L'\0');
  DWORD len = static_cast<DWORD>(buf.size());
  bool ok = QueryFullProcessImageNameW(h, 0, buf.data(), &len) != FALSE;
  CloseHandle(h);
  if (!ok) return L"";
  buf.resize(len);
  return fullPath(buf);
}

// Every process whose image is the program file.
std::set<DWORD> processesOf(const std::wstring& program) {
  std::set<DWORD> pids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == GetCurrentProcessId()) continue;
    if (samePath(imageOf(pe.th32ProcessID), program)) pids.insert(pe.th32ProcessID);
  }
  CloseHandle(snap);
  return pids;
}

struct Listener {
  int port;    // host order
  DWORD pid;   // 0 when the system does not say
};

// Every listener on 127.0.0.1.
std::vector<Listener> loopbackListeners() {
  std::vector<Listener> out;
  std::vector<char> buf;
  DWORD size = 0;
  for (int tries = 0; tries < 8; ++tries) {
    DWORD rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) break;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return out;
    buf.resize(size + 4096);
    size = static_cast<DWORD>(buf.size());
  }
  if (buf.size() < sizeof(MIB_TCPTABLE_OWNER_PID)) return out;
  const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const auto& row = t->table[i];
    if (row.dwLocalAddr == htonl(INADDR_LOOPBACK))
      out.push_back({ntohs(static_cast<u_short>(row.dwLocalPort)), row.dwOwningPid});
  }
  return out;
}

// One request without a body to 127.0.0.1:port; the start of the answer
// (status line, headers, the first bytes of the body), empty on failure.
std::string request(int port, const char* method, const char* path) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return "";
  DWORD ms = 5000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // A command is a JSON POST (the program refuses any other form of it).
    std::string req = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (send(s, req.data(), static_cast<int>(req.size()), 0) == static_cast<int>(req.size())) {
      char chunk[512];
      int n;
      while (answer.size() < 4096 && (n = recv(s, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, n);
    }
  }
  closesocket(s);
  return answer;
}

bool answeredOK(const std::string& a) { return a.rfind("HTTP/1.1 200", 0) == 0 || a.rfind("HTTP/1.0 200", 0) == 0; }

bool postQuit(int port) { return answeredOK(request(port, "POST", "/api/quit")); }

// The status answer begins with the version, "Brindlex v...".
bool isBrindlex(int port) {
  std::string a = request(port, "GET", "/api/status");
  return answeredOK(a) && a.find("{\"version\":\"Brindlex") != std::string::npos;
}

bool portAnswers(int port) { return !request(port, "GET", "/api/status").empty(); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || argc > 3) {
    std::fwprintf(stderr, L"usage: close-running.exe <program file> [seconds]\n");
    return 2;
  }
  const std::wstring program = fullPath(argv[1]);
  const DWORD waitMs = argc == 3 ? static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000 : 30000;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;

  std::set<DWORD> running = processesOf(program);
  if (running.empty()) {
    std::wprintf(L"close-running: %ls is not running\n", program.c_str());
    return 0;
  }
  // Held before asking, so the wait is for this process even if its ID is
  // reused by another one afterwards.
  std::vector<HANDLE> handles;
  for (DWORD pid : running)
    if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid)) handles.push_back(h);
  const ULONGLONG until = GetTickCount64() + waitMs;
  auto allEnded = [&](DWORD ms) {
    if (handles.empty()) return processesOf(program).empty();
    return WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, ms) != WAIT_TIMEOUT;
  };

  std::set<DWORD> asked;
  bool ownersUnknown = false, askedUnknown = false;
  // A copy that is still starting may not listen yet: a few seconds for it.
  for (int round = 0; round < 20 && asked.size() < running.size(); ++round) {
    if (round > 0 && allEnded(250)) break;
    for (const Listener& l : loopbackListeners()) {
      if (l.pid == 0) ownersUnknown = true;
      if (!running.count(l.pid) || asked.count(l.pid)) continue;
      if (postQuit(l.port)) {
        std::wprintf(L"close-running: asked process %lu to quit on port %d\n", l.pid, l.port);
        asked.insert(l.pid);
      } else if (round == 0) {
        std::wprintf(L"close-running: process %lu refused to quit on port %d\n", l.pid, l.port);
      }
    }
    if (ownersUnknown) break;
  }
  if (ownersUnknown && asked.size() < running.size()) {
    std::vector<int> ports;
    for (const Listener& l : loopbackListeners())
      if (l.pid == 0) (l.port == 18080 ? ports.insert(ports.begin(), l.port) : ports.insert(ports.end(), l.port));
    for (int port : ports) {
      if (allEnded(0) || !isBrindlex(port) || !postQuit(port)) continue;
      std::wprintf(L"close-running: owners unknown; asked the Brindlex on port %d to quit\n", port);
      askedUnknown = true;
      // It closes its port first and then ends; if it was not one of ours,
      // try the next.
      while (GetTickCount64() < until && portAnswers(port)) Sleep(100);
      allEnded(3000);
    }
  }
  // Only a copy that was asked is worth waiting for.
  if (!asked.empty() || askedUnknown) {
    ULONGLONG now = GetTickCount64();
    allEnded(now >= until ? 0 : static_cast<DWORD>(until - now));
  }
  for (HANDLE h : handles) CloseHandle(h);
  std::set<DWORD> left = processesOf(program);
  WSACleanup();
  if (!left.empty()) {
    for (DWORD pid : left) std::wprintf(L"close-running: process %lu still runs\n", pid);
    return 1;
  }
  std::wprintf(L"close-running: %ls has ended\n", program.c_str());
  return 10;
}
