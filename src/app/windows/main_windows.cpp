// The Windows entry: the command line arrives in UTF-16 and goes on as UTF-8.
#include <windows.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "app/startup.h"
#include "platform/windows/wintext.h"

int wmain(int argc, wchar_t** argv) {
  // The main thread becomes the UI thread: single-threaded COM before any window exists.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(bdx::win::narrow(argv[i]));
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  return bdx::runMain(argc, ptrs.data());
}
