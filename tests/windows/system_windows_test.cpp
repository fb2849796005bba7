// The Windows bodies of the system operations: UTF-8 paths, positioned writes
// that others may delete under, atomic replacement, running programs with
// their output, and the system's digests and random source.
#include <gtest/gtest.h>

#include <thread>

#include "base/strutil.h"
#include "engine/task.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/windows/process_windows.h"
#include "support/win_support.h"

using namespace wt;
namespace pf = bdx::platform;

TEST(WindowsPaths, Utf8RoundTripsThroughTheSystem) {
  TempDir tmp;
  const std::string dir = pf::pathToUtf8(tmp.path());
  const std::string name = bdx::joinPath(dir, "下载 ünïcode 😀.bin");
  pf::RandomAccessFile f;
  std::string err;
  ASSERT_TRUE(f.create(name, err)) << err;
  f.close();
  // The file the system created carries exactly that name.
  bool found = false;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (pf::pathToUtf8(e.path().filename()) == "下载 ünïcode 😀.bin") found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(pf::pathToUtf8(pf::pathFromUtf8(name)), name);
  auto exe = pf::executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), L"windows_tests.exe");
}

TEST(WindowsFiles, PositionedWritesFromManyThreads) {
  TempDir tmp;
  const std::string path = S(tmp.path() / L"part.vtpart");
  pf::RandomAccessFile f;
  std::string err;
  ASSERT_TRUE(f.create(path, err)) << err;
  ASSERT_TRUE(f.setLength(4 * 65536, err)) << err;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      std::string block(65536, static_cast<char>('a' + i));
      std::string e;
      // Written back to front in small pieces, interleaved with the other threads.
      for (int off = 65536 - 4096; off >= 0; off -= 4096)
        EXPECT_TRUE(f.writeAt(block.data(), 4096, int64_t(i) * 65536 + off, e)) << e;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(f.size(), 4 * 65536);
  EXPECT_TRUE(f.sync());
  f.close();
  std::string data = readFile(P(path));
  ASSERT_EQ(data.size(), 4u * 65536);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(data.substr(size_t(i) * 65536, 65536), std::string(65536, char('a' + i)));
  // Positioned reads, short at the end of the file.
  ASSERT_TRUE(f.openExisting(path, err)) << err;
  std::string back(8, '\0');
  EXPECT_EQ(f.readAt(back.data(), back.size(), 65536 - 4, err), 8);
  EXPECT_EQ(back, "aaaabbbb");
  EXPECT_EQ(f.readAt(back.data(), back.size(), 4 * 65536 - 3, err), 3);
  EXPECT_EQ(f.readAt(back.data(), back.size(), 4 * 65536, err), 0);
}

TEST(WindowsFiles, APartialFileCanBeDeletedWhileOpen) {
  TempDir tmp;
  const std::string path = S(tmp.path() / L"busy.vtpart");
  pf::RandomAccessFile f;
  std::string err;
  ASSERT_TRUE(f.create(path, err)) << err;
  ASSERT_TRUE(f.writeAt("abc", 3, 0, err)) << err;
  ASSERT_TRUE(pf::removeFile(path, err)) << err;
  // The download's handle still works until it lets go.
  EXPECT_TRUE(f.writeAt("def", 3, 3, err)) << err;
  f.close();
  EXPECT_FALSE(fs::exists(P(path)));
  std::string why;
  EXPECT_FALSE(pf::removeFile(path, why));
  EXPECT_NE(why.find("remove " + path + ": "), std::string::npos);
}

namespace {

using UnixName = char*(CDECL*)(LPCWSTR);

// Wine's name of a path on its host, or empty outside Wine.
std::string hostPath(const std::string& path) {
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (!unixName) return "";
  char* p = unixName(W(path).c_str());
  std::string out = p ? p : "";
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

// Starts a host program under Wine. Wine's handle of it does not wait for
// it: callers look for its effect.
void runOnHost(const std::wstring& commandLine) {
  std::wstring cl = commandLine;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cl.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

bool exists(const std::string& path) { return GetFileAttributesW(W(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// A symbolic link at `link` to `target`: the system's own where it makes one.
// Wine makes none (it answers as if it had), and follows its host's links as
// plain files: there the host's ln makes one.
bool makeLink(const std::string& link, const std::string& target) {
  if (CreateSymbolicLinkW(W(link).c_str(), W(target).c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      exists(link))
    return true;
  const std::string l = hostPath(link), t = hostPath(target);
  if (l.empty() || t.empty()) return false;
  runOnHost(L"Z:\\bin\\ln -s \"" + W(t) + L"\" \"" + W(l) + L"\"");
  return waitUntil([&] { return exists(link); }, 10s);
}

}  // namespace

// A partial file is never reached through a link or other reparse point, and
// a file with a second name is not opened as one: writing through either
// would change a file elsewhere.
TEST(WindowsFiles, PartialFilesRefuseLinksAndSecondNames) {
  // A folder with a plain name: the host's ln under Wine gets its path through
  // a locale that may not carry the test folders' Chinese.
  struct Folder {
    fs::path path = fs::temp_directory_path() / ("bdx-links-" + std::to_string(GetCurrentProcessId()));
    Folder() { fs::create_directories(path); }
    // The library's recursive removal never ends under Wine when a host
    // link is inside, and Wine cannot delete one: the host removes it there.
    ~Folder() {
      if (const std::string host = hostPath(S(path)); !host.empty()) {
        runOnHost(L"Z:\\bin\\rm -rf \"" + W(host) + L"\"");
        waitUntil([&] { return !exists(S(path)); }, 10s);
      } else {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    }
  } tmp;
  const std::string victim = S(tmp.path / L"victim.txt");
  writeFile(P(victim), "the user's own text");
  const std::string part = S(tmp.path / L"tool.tar.gz.vtpart");
  ASSERT_TRUE(makeLink(part, victim));

  pf::RandomAccessFile f;
  std::string err;
  bool exists = false;
  EXPECT_FALSE(f.create(part, err, &exists));
  EXPECT_TRUE(exists);
  EXPECT_FALSE(f.openExisting(part, err));
  EXPECT_EQ(pf::fileIdentity(part), "");
  EXPECT_EQ(readFile(P(victim)), "the user's own text");

  // A file of its own has an identity that follows it through a rename and
  // differs from any other file's.
  const std::string own = S(tmp.path / L"own.vtpart");
  ASSERT_TRUE(f.create(own, err)) << err;
  const std::string id = f.identity();
  EXPECT_NE(id, "");
  EXPECT_EQ(pf::fileIdentity(own), id);
  EXPECT_NE(pf::fileIdentity(victim), id);
  f.close();
  const std::string renamed = S(tmp.path / L"renamed.vtpart");
  ASSERT_EQ(pf::renameNoReplace(own, renamed, err), pf::RenameResult::Ok) << err;
  EXPECT_EQ(pf::fileIdentity(renamed), id);
  ASSERT_TRUE(f.openExisting(renamed, err)) << err;
  f.close();

  ASSERT_TRUE(CreateHardLinkW(W(S(tmp.path / L"second-name")).c_str(), W(renamed).c_str(), nullptr));
  EXPECT_FALSE(f.openExisting(renamed, err));
}

TEST(WindowsFiles, AtomicReplaceRenameAndCopy) {
  TempDir tmp;
  const std::string a = S(tmp.path() / L"state.json"), b = S(tmp.path() / L"other.json");
  std::string err;
  ASSERT_TRUE(pf::writeFileAtomically(a, a + ".tmp", "one", err, 0600)) << err;
  ASSERT_TRUE(pf::writeFileAtomically(a, a + ".tmp", "two", err, 0600)) << err;
  EXPECT_EQ(readFile(P(a)), "two");
  EXPECT_FALSE(fs::exists(P(a + ".tmp")));

  writeFile(P(b), "taken");
  EXPECT_EQ(pf::renameNoReplace(a, b, err), pf::RenameResult::Exists);
  EXPECT_EQ(readFile(P(b)), "taken");
  const std::string c = S(tmp.path() / L"moved.json");
  EXPECT_EQ(pf::renameNoReplace(a, c, err), pf::RenameResult::Ok);
  EXPECT_EQ(readFile(P(c)), "two");

  EXPECT_FALSE(pf::copyToNewFileSynced(c, b, err));  // never over an existing file
  const std::string d = S(tmp.path() / L"copy.json");
  ASSERT_TRUE(pf::copyToNewFileSynced(c, d, err)) << err;
  EXPECT_EQ(readFile(P(d)), "two");

  pf::InputFile in;
  EXPECT_FALSE(in.open(S(tmp.path()), err));  // a folder is not a file
  EXPECT_NE(err.find("is a directory"), std::string::npos);
}

TEST(WindowsPrograms, ArgumentsArriveUnchangedAndOutputIsCollected) {
  TempDir tmp;
  const fs::path prog = tmp.path() / L"tool dir" / L"tool.exe";
  installRecorder(prog, 3, "Threat found\n");
  const std::vector<std::string> args{S(prog), "plain", "with space", "quote\"inside", "trailing\\",
                                      "back\\\\\"slash", "", "中文 参数"};
  pf::ProgramResult r = pf::runProgram(args, true);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.error, "exit status 3");
  EXPECT_NE(r.output.find("Threat found"), std::string::npos);
  EXPECT_NE(r.output.find("(stderr part)"), std::string::npos);
  auto starts = recordedStarts(prog);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], std::vector<std::string>(args.begin() + 1, args.end()));

  pf::ProgramResult quiet = pf::runProgram({S(prog)}, false);
  EXPECT_EQ(quiet.output.find("(stderr part)"), std::string::npos);

  pf::ProgramResult missing = pf::runProgram({S(tmp.path() / L"missing.exe")});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.error.empty());
  EXPECT_TRUE(pf::spawnDetached({S(prog), "detached"}));
  EXPECT_TRUE(waitUntil([&] { return recordedStarts(prog).size() == 3; }));
}

TEST(WindowsCrypto, DigestsAndRandomFromTheSystem) {
  pf::FileDigests d;
  d.update("ab", 2);
  d.update("c", 1);
  std::string md5, sha;
  d.finish(md5, sha);
  EXPECT_EQ(md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(bdx::hexLower(pf::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(pf::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::pair<pf::DigestAlgo, const char*> abc[] = {
      {pf::DigestAlgo::MD5, "900150983cd24fb0d6963f7d28e17f72"},
      {pf::DigestAlgo::SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {pf::DigestAlgo::SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {pf::DigestAlgo::SHA512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                               "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& [algo, want] : abc) {
    pf::Digest dg(algo);
    dg.update("a", 1);
    dg.update("bc", 2);
    EXPECT_EQ(dg.finishHex(), want);
  }
  std::string r1 = pf::randomBytes(32), r2 = pf::randomBytes(32);
  EXPECT_EQ(r1.size(), 32u);
  EXPECT_NE(r1, r2);
}
