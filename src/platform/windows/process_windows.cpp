/*
 * Starts programs with CreateProcessW from UTF-8 argument vectors. quoteArg and commandLine build
 * the one wide string from which the child parses its arguments back. startProcess starts a
 * program and lets it go. runAndCapture lets the child inherit only a pipe and the NUL device,
 * reads its output until the pipe closes, then waits for its exit. Both refuse an empty vector or
 * an argument holding a NUL byte before starting anything.
 */
#include "platform/windows/process_windows.h"

#include <windows.h>

#include <thread>

#include "base/strutil.h"
#include "platform/windows/wintext.h"

namespace bdx::win {

std::wstring quoteArg(const std::wstring& arg) {
  // A non-empty argument without whitespace or quotes is kept as is. An empty one becomes "" so
  // that it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    // Backslashes are held back until the next character is known, since only those before a quote
    // or the end are special.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled too.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring cl;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) cl += L' ';
    cl += quoteArg(widen(argv[i]));
  }
  return cl;
}

namespace {

bool holdsNul(const std::vector<std::string>& argv) {
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return true;
  return false;
}

}  // namespace

startedProcess startProcess(const std::vector<std::string>& argv, const startOptions& opt) {
  startedProcess r;
  if (argv.empty() || holdsNul(argv)) {
    r.error = "invalid argument";
    return r;
  }
  std::wstring cl = commandLine(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (opt.hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  PROCESS_INFORMATION pi{};
  // With no application name, the program is found from the first token of cl. The buffer must be
  // writable because CreateProcessW may change it, and no handles are inherited.
  if (!CreateProcessW(nullptr, cl.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
    r.error = lastErrorText(GetLastError());
    return r;
  }
  // Both handles are closed at once, so nothing waits for the child or keeps track of it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  r.ok = true;
  return r;
}

platform::ProgramResult runAndCapture(const std::vector<std::string>& argv, bool mergeStderr) {
  platform::ProgramResult r;
  if (argv.empty() || holdsNul(argv)) {
    r.error = "invalid argument";
    return r;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    r.error = lastErrorText(GetLastError());
    return r;
  }
  // Only the child's end is inherited.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // NUL serves as standard input and, when output is not merged, as standard error. If it cannot
  // be opened, those handles are null.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);

  // Exactly the three standard handles are inherited, nothing else of ours.
  HANDLE inherit[3];
  DWORD nInherit = 0;
  inherit[nInherit++] = writeEnd;
  if (nul != INVALID_HANDLE_VALUE) inherit[nInherit++] = nul;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  // If the handle list cannot be built, the child is started without it, and bInheritHandles TRUE
  // then passes every inheritable handle.
  bool haveAttrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                             nInherit * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul != INVALID_HANDLE_VALUE ? nul : nullptr;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = mergeStderr ? writeEnd : (nul != INVALID_HANDLE_VALUE ? nul : nullptr);
  if (haveAttrs) si.lpAttributeList = attrs;

  std::wstring cl = commandLine(argv);
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL ok = CreateProcessW(nullptr, cl.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  // The error is saved before later calls overwrite GetLastError.
  DWORD startErr = ok ? 0 : GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  // Our copy of the write end must be closed here, or ReadFile would never see the pipe's end once
  // the child exits.
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(readEnd);
    r.error = lastErrorText(startErr);
    return r;
  }
  r.started = true;
  CloseHandle(pi.hThread);
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) {
    // Keeps about the first 1 MiB (at most 4095 bytes over) but goes on reading, so the child
    // never blocks on a full pipe.
    if (r.output.size() < (1u << 20)) r.output.append(buf, got);
  }
  CloseHandle(readEnd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(pi.hProcess, &code)) r.exitCode = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  // A nonzero exit sets error while started stays true and the output is kept.
  if (r.exitCode != 0) r.error = "exit status " + std::to_string(r.exitCode);
  return r;
}

}  // namespace bdx::win
