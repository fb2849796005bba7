// FTP and FTPS links end to end: the real binary against loopback FTP
// servers (pyftpdlib; vsftpd for TLS). Segments where the server resumes
// (REST), one stream where it does not, pause, kill and restart, a password
// that is used but never shown, explicit TLS, proxies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "support/process.h"
#include "support/ftp_servers.h"
#include "support/proxies.h"
#include "support/tls.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class FtpDownload : public ::testing::Test {
 protected:
  Instance inst;

  std::string add(const std::string& link, int conns) {
    auto r = inst.api().postJSON("/api/add", {{"urls", link}, {"conns", conns}});
    EXPECT_EQ(r.json()["added"], 1) << r.body;
    return inst.api().status()["tasks"].back()["id"];
  }
  json waitStatus(const std::string& id, const std::string& status, std::chrono::milliseconds limit = 60s) {
    json last;
    EXPECT_TRUE(inst.api().waitTaskStatus(id, status, limit, &last)) << "task never became " << status << ": " << last.dump();
    return last;
  }
  void waitProgress(const std::string& id, int64_t atLeast) {
    EXPECT_TRUE(waitUntil([&] { return inst.api().task(id)["downloaded"].get<int64_t>() >= atLeast; }));
  }
  void cmd(const std::string& route, const std::string& id) {
    EXPECT_EQ(inst.api().postJSON(route, {{"id", id}}).status, 200);
  }
  json stored(const std::string& id) {
    const json st = json::parse(readFile(inst.stateFile()));
    for (const auto& t : st["tasks"])
      if (t["id"] == id) return t;
    return nullptr;
  }
  void expectFile(const json& v, const std::string& data) {
    ASSERT_TRUE(v.contains("path")) << v.dump();
    EXPECT_EQ(sha256File(v["path"].get<std::string>()), sha256Of(data));
  }
};

}  // namespace

// A server that resumes: the file comes in segments, and a pause, a kill and
// a restart each continue where the segments stopped.
TEST_F(FtpDownload, SegmentsAndResumeAfterPauseAndRestart) {
  FtpServer ftp({"--rate", "50000"});
  const std::string data = randomData(3'000'000, 51);
  ftp.put("seg.bin", data);
  inst.start();
  const std::string link = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/seg.bin";
  const std::string id = add(link, 4);
  waitProgress(id, 300'000);
  auto rec = stored(id);
  EXPECT_EQ(rec["rangeOk"], true);
  EXPECT_EQ(rec["total"], data.size());
  EXPECT_GE(rec["segments"].size(), 4u);

  cmd("/api/pause", id);
  const int64_t kept = waitStatus(id, "paused")["downloaded"];
  EXPECT_GT(kept, 0);
  const int restsBefore = ftp.count("REST ");
  cmd("/api/resume", id);
  waitProgress(id, kept + 100'000);
  // The autosaver records the new progress.
  EXPECT_TRUE(waitUntil([&] {
    int64_t done = 0;
    const json rec = stored(id);
    for (const auto& s : rec["segments"]) done += s["done"].get<int64_t>();
    return done > kept;
  }));
  inst.stop(SIGKILL);
  inst.start();
  auto after = inst.api().task(id);
  EXPECT_EQ(after["status"], "paused");
  EXPECT_GT(after["downloaded"].get<int64_t>(), kept);
  cmd("/api/resume", id);
  expectFile(waitStatus(id, "done"), data);
  // Resumed segments asked the server to start mid-file.
  int midFile = 0;
  const auto cmds = ftp.commands();
  for (size_t i = 0; i < cmds.size(); ++i)
    if (cmds[i].rfind("REST ", 0) == 0 && cmds[i] != "REST 0") ++midFile;
  EXPECT_GT(ftp.count("REST "), restsBefore);
  EXPECT_GE(midFile, 4);
}

// A server without REST gives one stream that starts over after a pause; a
// user name and password in the link log in, and the password is shown
// nowhere but kept in the private state file.
TEST_F(FtpDownload, PasswordWithoutRestGivesOneStreamAndStaysHidden) {
  FtpServer ftp({"--no-rest", "--user", "bob:s3cr:et", "--rate", "200000"});
  const std::string data = randomData(1'000'000, 52);
  ftp.put("one.bin", data);
  inst.writeState("\"retryTimes\":0");
  inst.start();
  const std::string hostPart = "127.0.0.1:" + std::to_string(ftp.port());
  const std::string link = "ftp://bob:s3cr%3Aet@" + hostPart + "/one.bin";
  const std::string id = add(link, 4);
  waitProgress(id, 100'000);
  cmd("/api/pause", id);
  waitStatus(id, "paused");
  cmd("/api/resume", id);
  auto v = waitStatus(id, "done");
  expectFile(v, data);
  auto rec = stored(id);
  EXPECT_EQ(rec["rangeOk"], false);
  EXPECT_EQ(rec["segments"].size(), 1u);
  EXPECT_EQ(ftp.count("REST "), ftp.count("REST 0"));  // never asked to start mid-file
  EXPECT_GE(ftp.count("RETR "), 2);

  const std::string shown = "ftp://bob@" + hostPart + "/one.bin";
  EXPECT_EQ(v["url"], shown);
  const auto status = inst.api().get("/api/status").body;
  EXPECT_EQ(status.find("s3cr"), std::string::npos);
  auto links = inst.api().postJSON("/api/exportlinks", json::object());
  EXPECT_EQ(links.json()["links"], json::array({shown}));
  EXPECT_EQ(links.body.find("s3cr"), std::string::npos);
  // The state file keeps the link whole, and only its owner may read it.
  EXPECT_EQ(rec["url"], link);
  struct stat st{};
  ASSERT_EQ(::stat(inst.stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A wrong password fails in plain words, without the password.
  auto r = inst.api().postJSON("/api/add", {{"urls", "ftp://bob:wrongpw@" + hostPart + "/one.bin"}, {"conns", 1}});
  const std::string bad = inst.api().status()["tasks"].back()["id"];
  json failed;
  ASSERT_TRUE(waitUntil([&] {
    failed = inst.api().task(bad);
    return failed["status"] == "failed" || failed["status"] == "retrying";
  }));
  EXPECT_EQ(failed["err"].get<std::string>().rfind("探测失败: FTP 服务器拒绝登录", 0), 0u) << failed["err"];
  EXPECT_EQ(inst.api().get("/api/status").body.find("wrongpw"), std::string::npos);
}

// Changing a task's link to an FTP one and checking it work like HTTP links.
TEST_F(FtpDownload, ChangeURLAndRecheckAcceptFtp) {
  FtpServer ftp;
  const std::string data = randomData(700'000, 53);
  ftp.put("moved.bin", data);
  inst.writeState("\"retryTimes\":0",
                  R"([{"id":"0000000000a1","url":"http://127.0.0.1:1/old.bin","filename":"old.bin","dir":")" +
                      inst.downloads().string() + R"(","total":-1,"conns":4,"status":"failed","err":"x"}])");
  inst.start();
  const std::string link = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/moved.bin";
  auto r = inst.api().postJSON("/api/changeurl", {{"id", "0000000000a1"}, {"url", link}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = inst.api().task("0000000000a1");
  EXPECT_EQ(v["status"], "paused");
  EXPECT_EQ(v["total"], data.size());
  EXPECT_TRUE(!v.contains("err") || v["err"] == "") << v.dump();
  auto check = inst.api().postJSON("/api/recheck", {{"id", "0000000000a1"}});
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json()["message"], "链接正常，文件大小 683.59 KB。");
  auto missing = inst.api().postJSON("/api/changeurl", {{"id", "0000000000a1"},
                                                         {"url", "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/none.bin"}});
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(inst.api().task("0000000000a1")["err"].get<std::string>().rfind("新链接探测失败：文件不存在或已被删除", 0), 0u);
  EXPECT_EQ(inst.api().postJSON("/api/changeurl", {{"id", "0000000000a1"}, {"url", "sftp://127.0.0.1/x"}}).status, 400);
  r = inst.api().postJSON("/api/changeurl", {{"id", "0000000000a1"}, {"url", link}});
  cmd("/api/resume", "0000000000a1");
  expectFile(waitStatus("0000000000a1", "done"), data);
}

// ftps:// means explicit TLS: the session is upgraded (AUTH) before the
// login, and a server that cannot do that gets neither the user name nor the
// password in the clear; the task fails in plain words.
TEST_F(FtpDownload, FtpsRequiresTlsBeforeTheLogin) {
  FtpServer ftp({"--user", "tls:pw"});
  ftp.put("secure.bin", randomData(1000, 54));
  inst.writeState("\"retryTimes\":0");
  inst.start();
  const std::string id = add("ftps://tls:pw@127.0.0.1:" + std::to_string(ftp.port()) + "/secure.bin", 3);
  auto v = waitStatus(id, "failed", 30s);
  EXPECT_EQ(v["err"].get<std::string>().rfind("探测失败: 安全连接失败", 0), 0u) << v["err"];
  EXPECT_GE(ftp.count("AUTH "), 1);
  EXPECT_EQ(ftp.count("USER"), 0);
  EXPECT_EQ(ftp.count("PASS"), 0);
}

// A server that takes TLS: the login and every data connection are encrypted,
// the file comes in resumed segments, and a pause continues where it stopped.
TEST_F(FtpDownload, FtpsDownloadsInSegmentsOverTls) {
  TlsFtpServer ftp(400'000);
  const std::string data = randomData(3'000'000, 56);
  writeFile(ftp.root() / "tls.bin", data);
  TempDir trust;
  inst.setLauncher(trustingLauncher(ftp.cert(), trust.path()));
  inst.start();
  const std::string id = add("ftps://127.0.0.1:" + std::to_string(ftp.port()) + "/tls.bin", 4);
  waitProgress(id, 400'000);
  EXPECT_EQ(stored(id)["rangeOk"], true);
  cmd("/api/pause", id);
  const int64_t kept = waitStatus(id, "paused")["downloaded"];
  EXPECT_GT(kept, 0);
  cmd("/api/resume", id);
  expectFile(waitStatus(id, "done"), data);
  EXPECT_GE(ftp.count("AUTH "), 1);
  EXPECT_GE(ftp.count("PROT P"), 4);
  EXPECT_GE(ftp.count("REST "), 4);
}

// FTP through the proxies libcurl offers for it: a SOCKS5 proxy, and an HTTP
// proxy that tunnels (CONNECT) control and data connections.
TEST_F(FtpDownload, ThroughProxies) {
  FtpServer ftp;
  const std::string data = randomData(400'000, 55);
  ftp.put("p.bin", data);
  for (auto kind : {TestProxy::Kind::Socks5, TestProxy::Kind::Http}) {
    TestProxy proxy(kind);
    Instance run;
    run.writeState(std::string("\"retryTimes\":0,\"proxyMode\":\"manual\",\"proxyType\":\"") +
                   (kind == TestProxy::Kind::Socks5 ? "socks5" : "http") +
                   "\",\"proxyAddr\":\"127.0.0.1\",\"proxyPort\":" + std::to_string(proxy.port()));
    run.start();
    // Only the proxy resolves this name.
    auto r = run.api().postJSON(
        "/api/add", {{"urls", "ftp://origin.invalid:" + std::to_string(ftp.port()) + "/p.bin"}, {"conns", 2}});
    ASSERT_EQ(r.json()["added"], 1);
    const std::string id = run.api().status()["tasks"][0]["id"];
    json v;
    ASSERT_TRUE(waitUntil([&] {
      v = run.api().task(id);
      return v["status"] == "done" || v["status"] == "failed";
    }));
    ASSERT_EQ(v["status"], "done") << v.dump();
    EXPECT_EQ(sha256File(v["path"].get<std::string>()), sha256Of(data));
    EXPECT_GE(proxy.connections(), 2);
    EXPECT_EQ(proxy.hostsSeen(), std::set<std::string>{"origin.invalid"});
    run.stop();
  }
}

// The same download from pyftpdlib, vsftpd and proftpd: 16 connections log
// in about once each (a request that ends before the file does closes its
// control connection, so a connection takes over another's bytes only where
// that saves seconds), and a pause continues every segment mid-file.
TEST_F(FtpDownload, SixteenConnectionsFromEveryServer) {
  struct Server {
    const char* name;
    fs::path root;
    int port;
    std::function<int(const std::string&)> count;
  };
  FtpServer py;
  TlsFtpServer vs(0, false);
  ProFtpd pro;
  const Server servers[] = {
      {"pyftpdlib", py.root(), py.port(), [&](const std::string& p) { return py.count(p); }},
      {"vsftpd", vs.root(), vs.port(), [&](const std::string& p) { return vs.count(p); }},
      {"proftpd", pro.root(), pro.port(), [&](const std::string& p) { return pro.count(p); }},
  };
  inst.writeState("\"checkPublished\":false");
  inst.start();
  int n = 0;
  for (const auto& s : servers) {
    SCOPED_TRACE(s.name);
    const std::string data = randomData(8u << 20, 70 + n++);
    writeFile(s.root / "f.bin", data);
    fs::permissions(s.root / "f.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const std::string link = "ftp://127.0.0.1:" + std::to_string(s.port) + "/f.bin";
    const std::string whole = add(link, 16);
    expectFile(waitStatus(whole, "done"), data);
    EXPECT_LE(s.count("USER "), 16 + 2) << "logins for one file on 16 connections";

    EXPECT_EQ(inst.api().postJSON("/api/settings", {{"speedLimitKB", 2048}}).status, 200);
    const int restsBefore = s.count("REST ");
    const std::string id = add(link, 4);
    waitProgress(id, 1u << 20);
    cmd("/api/pause", id);
    waitStatus(id, "paused");
    EXPECT_EQ(inst.api().postJSON("/api/settings", {{"speedLimitKB", 0}}).status, 200);
    cmd("/api/resume", id);
    expectFile(waitStatus(id, "done"), data);
    // Segments 2 to 4 start within the file, and continue from within it.
    EXPECT_GE(s.count("REST ") - restsBefore, 3 + 3);
  }
}
