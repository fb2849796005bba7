// Stands in for a browser, the anti-malware scanner or any other program that
// Brindlex starts. Beside its own file NAME.exe it appends its arguments to
// NAME.exe.args (one start per line, arguments separated by a unit separator),
// prints NAME.exe.output when that exists, and exits with the number in
// NAME.exe.exitcode (0 without it).
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

static std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

int wmain(int argc, wchar_t** argv) {
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  std::wstring base(self, n);
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += '\x1f';
    line += utf8(argv[i]);
  }
  {
    std::ofstream args(std::filesystem::path(base + L".args"), std::ios::app | std::ios::binary);
    args << line << "\n";
  }
  std::ifstream out(std::filesystem::path(base + L".output"), std::ios::binary);
  if (out) {
    std::ostringstream ss;
    ss << out.rdbuf();
    std::fputs(ss.str().c_str(), stdout);
    std::fputs("(stderr part)\n", stderr);
  }
  int code = 0;
  std::ifstream exitFile(std::filesystem::path(base + L".exitcode"));
  if (exitFile) exitFile >> code;
  return code;
}
