// The anti-malware scan: what is scanned after a download, where the scanner
// is looked for, and its command line.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "desktop/defender_rules.h"

using namespace bdx;

// Scanning is asked for with the flag and yields the task's folder joined with its file name; with
// the flag off, or with an empty file name, the path is empty rather than the bare folder.
TEST(ScanAfterCompletion, TheTasksFileOrFolder) {
  taskData d;
  d.Dir = "/downloads";
  d.Filename = "album";
  EXPECT_EQ(scanPathAfterCompletion(true, d), "/downloads/album");
  EXPECT_EQ(scanPathAfterCompletion(false, d), "");
  d.Filename.clear();
  EXPECT_EQ(scanPathAfterCompletion(true, d), "");
}

// The environment, folder listing, file existence and path joining are all fakes, so the search
// runs without a real disk.
TEST(ScannerSearch, ProgramFilesThenPlatformFoldersNewestNameFirst) {
  std::map<std::string, std::string> env{{"ProgramFiles", "C:\\PF"}, {"ProgramData", "C:\\PD"}};
  std::set<std::string> files;
  std::vector<std::string> platformDirs{"4.18.2205.7-0", "4.18.2301.6-0", "10.0.1-0"};
  std::vector<std::string> listed;
  scannerSearch s;
  s.env = [&](const std::string& n) { return env.count(n) ? env[n] : std::string(); };
  s.subdirs = [&](const std::string& dir) {
    listed.push_back(dir);
    return platformDirs;
  };
  s.exists = [&](const std::string& p) { return files.count(p) > 0; };
  s.join = [](const std::string& d, const std::string& sub) { return d + "\\" + sub; };

  // With no scanner on disk only the ProgramData Platform folder is listed and the result is
  // empty; ProgramFiles is only checked for the file, never listed.
  EXPECT_EQ(findMpCmdRunWith(s), "");
  EXPECT_EQ(listed, std::vector<std::string>{"C:\\PD\\Microsoft\\Windows Defender\\Platform"});

  const std::string base = "C:\\PD\\Microsoft\\Windows Defender\\Platform\\";
  files = {base + "4.18.2205.7-0\\MpCmdRun.exe", base + "4.18.2301.6-0\\MpCmdRun.exe", base + "10.0.1-0\\MpCmdRun.exe"};
  // Plain character order: "4.18.2301…" sorts above "4.18.2205…" and above "10.0.1…".
  EXPECT_EQ(findMpCmdRunWith(s), base + "4.18.2301.6-0\\MpCmdRun.exe");
  // Once ProgramFiles holds the scanner it is returned ahead of every Platform copy.
  files.insert("C:\\PF\\Windows Defender\\MpCmdRun.exe");
  EXPECT_EQ(findMpCmdRunWith(s), "C:\\PF\\Windows Defender\\MpCmdRun.exe");

  // With neither variable set nothing is found, even though the fake files still exist.
  env.clear();
  EXPECT_EQ(findMpCmdRunWith(s), "");
}

// The command is an argument vector, so a path with spaces or non-ASCII characters stays one
// argument with no quoting added.
TEST(ScannerSearch, CommandLine) {
  EXPECT_EQ(scannerCommandLine("C:\\PF\\Windows Defender\\MpCmdRun.exe", "D:\\下载\\a b.zip"),
            (std::vector<std::string>{"C:\\PF\\Windows Defender\\MpCmdRun.exe", "-Scan", "-ScanType", "3", "-File",
                                      "D:\\下载\\a b.zip"}));
}
