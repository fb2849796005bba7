// FTP and FTPS links end to end: the real binary against loopback FTP
// servers (pyftpdlib; vsftpd for TLS). Segments where the server resumes
// (REST), one stream where it does not, pause, kill and restart, a password
// that is used but never shown, explicit TLS, proxies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "support/process.h"
#include "support/proxies.h"
#include "support/tls.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class FtpServer {
 public:
  // `args` beyond the port and the served folder (see ftp_server.py).
  explicit FtpServer(std::vector<std::string> args = {}) : port_(freePort()) {
    fs::create_directories(root());
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(BRINDLEX_SOURCE_DIR) + "/tests/support/ftp_server.py",
                                     std::to_string(port_), root().string(), "--log", (dir_.path() / "log").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_.start(argv);
    EXPECT_TRUE(waitUntil([&] { return proc_.out().find("ready") != std::string::npos || !proc_.running(); }, 20s))
        << proc_.err();
    EXPECT_TRUE(proc_.running()) << proc_.err();
  }
  ~FtpServer() {
    proc_.signal(SIGTERM);
    proc_.wait(5s);
  }
  fs::path root() const { return dir_.path() / "root"; }
  int port() const { return port_; }
  std::string put(const std::string& name, const std::string& data) {
    writeFile(root() / name, data);
    return name;
  }
  // Commands the server received so far.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::string log;
    try {
      log = readFile(dir_.path() / "log");
    } catch (...) {
    }
    size_t at = 0;
    while (at < log.size()) {
      size_t nl = log.find('\n', at);
      if (nl == std::string::npos) nl = log.size();
      out.push_back(log.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : commands())
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  TempDir dir_;
  int port_;
  Process proc_;
};

// vsftpd with explicit TLS required for the login and for data, anonymous
// read-only, each session held to `rate` bytes a second.
class TlsFtpServer {
 public:
  explicit TlsFtpServer(int64_t rate) : port_(freePort()) {
    fs::create_directories(root());
    const auto r = runToEnd({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                             (dir_.path() / "key.pem").string(), "-out", cert().string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    writeFile(dir_.path() / "vsftpd.conf",
              "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
                  "\nbackground=NO\nrun_as_launching_user=YES\nseccomp_sandbox=NO\n"
                  "anonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\nwrite_enable=NO\n"
                  "anon_root=" + root().string() + "\nanon_max_rate=" + std::to_string(rate) +
                  "\npasv_enable=YES\npasv_address=127.0.0.1\n"
                  "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
                  "require_ssl_reuse=NO\nrsa_cert_file=" + cert().string() +
                  "\nrsa_private_key_file=" + (dir_.path() / "key.pem").string() +
                  "\nxferlog_enable=NO\nlog_ftp_protocol=YES\ndual_log_enable=YES\nvsftpd_log_file=" +
                  log().string() + "\n");
    proc_.start({"/usr/sbin/vsftpd", (dir_.path() / "vsftpd.conf").string()});
    EXPECT_TRUE(waitUntil([&] { return canConnect(port_) || !proc_.running(); }, 20s));
    EXPECT_TRUE(proc_.running()) << proc_.err();
  }
  ~TlsFtpServer() {
    proc_.signal(SIGTERM);
    proc_.wait(5s);
  }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path cert() const { return dir_.path() / "cert.pem"; }
  int port() const { return port_; }
  // How many client commands the log holds that start with `prefix`.
  int count(const std::string& prefix) const {
    std::string text;
    try {
      text = readFile(log());
    } catch (...) {
    }
    int n = 0;
    for (size_t at = text.find("FTP command: "); at != std::string::npos; at = text.find("FTP command: ", at + 1)) {
      const size_t quote = text.find(", \"", at);
      if (quote != std::string::npos && text.compare(quote + 3, prefix.size(), prefix) == 0) ++n;
    }
    return n;
  }

 private:
  fs::path log() const { return dir_.path() / "log"; }
  TempDir dir_;
  int port_;
  Process proc_;
};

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
