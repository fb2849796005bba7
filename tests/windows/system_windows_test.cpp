// The Windows bodies of the system operations: UTF-8 paths, positioned writes
// that others may delete under, atomic replacement, running programs with
// their output, and the system's digests and random source.
#include <gtest/gtest.h>

#include <thread>

#include "engine/strutil.h"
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
  ASSERT_TRUE(f.open(name, err)) << err;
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
  ASSERT_TRUE(f.open(path, err)) << err;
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
}

TEST(WindowsFiles, APartialFileCanBeDeletedWhileOpen) {
  TempDir tmp;
  const std::string path = S(tmp.path() / L"busy.vtpart");
  pf::RandomAccessFile f;
  std::string err;
  ASSERT_TRUE(f.open(path, err)) << err;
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

TEST(WindowsFiles, AtomicReplaceRenameAndCopy) {
  TempDir tmp;
  const std::string a = S(tmp.path() / L"state.json"), b = S(tmp.path() / L"other.json");
  std::string err;
  ASSERT_TRUE(pf::writeFileAtomically(a, a + ".tmp", "one", err)) << err;
  ASSERT_TRUE(pf::writeFileAtomically(a, a + ".tmp", "two", err)) << err;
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
  std::string r1 = pf::randomBytes(32), r2 = pf::randomBytes(32);
  EXPECT_EQ(r1.size(), 32u);
  EXPECT_NE(r1, r2);
}
