/*
 * Starts three kinds of FTP server as child processes on free loopback ports. Each gets a
 * temporary folder holding the served files, its config and its logs. Each counts the commands it
 * received by parsing its own log file. Constructors report startup problems as test failures
 * through gtest expectations instead of throwing, so a test carries on and fails later.
 * Destructors stop the process with SIGTERM, falling back to SIGKILL.
 */
#include "support/ftp_servers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "support/tls.h"

namespace bdxtest {

using namespace std::chrono_literals;

namespace {

// Allows five seconds to exit after SIGTERM, then kills the process and waits again so that it is
// reaped.
void endProcess(Process& p) {
  p.signal(SIGTERM);
  if (!p.wait(5s)) {
    p.signal(SIGKILL);
    p.wait(5s);
  }
}

// A log the server has not written yet reads as empty, so counts start at zero instead of
// throwing.
std::string readOrEmpty(const fs::path& p) {
  try {
    return readFile(p);
  } catch (...) {
    return "";
  }
}

// The owner keeps full rights, while group and others may read and enter. This is needed because
// the server reads as an unprivileged user.
void openToAll(const fs::path& p) {
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec);
}

}  // namespace

// The port is chosen here and passed to the script. Readiness is the word "ready" on its standard
// output. The wait also ends early if the process dies, and the next check then fails with its
// stderr.
FtpServer::FtpServer(std::vector<std::string> args) : port_(freePort()) {
  fs::create_directories(root());
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(BRINDLEX_SOURCE_DIR) + "/tests/support/ftp_server.py",
                                   std::to_string(port_), root().string(), "--log", (dir_.path() / "log").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_.start(argv);
  EXPECT_TRUE(waitUntil([&] { return proc_.out().find("ready") != std::string::npos || !proc_.running(); }, 20s))
      << proc_.err();
  EXPECT_TRUE(proc_.running()) << proc_.err();
}

FtpServer::~FtpServer() { endProcess(proc_); }

// Writes straight into the served folder and returns the name, which is the path a client asks
// for.
std::string FtpServer::put(const std::string& name, const std::string& data) {
  writeFile(root() / name, data);
  return name;
}

// Returns one entry per log line. A final newline adds no empty entry, so "USER a\nRETR f\n" gives
// two entries.
std::vector<std::string> FtpServer::commands() const {
  std::vector<std::string> out;
  const std::string log = readOrEmpty(dir_.path() / "log");
  size_t at = 0;
  while (at < log.size()) {
    size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    out.push_back(log.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

int FtpServer::count(const std::string& prefix) const {
  int n = 0;
  for (const auto& c : commands())
    if (c.rfind(prefix, 0) == 0) ++n;
  return n;
}

TlsFtpServer::TlsFtpServer(int64_t rate, bool tls) : port_(freePort()) {
  fs::create_directories(root());
  const auto r = runToEnd({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                           (dir_.path() / "key.pem").string(), "-out", cert().string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // With TLS, anonymous logins and data connections must use it, and data connections need not
  // reuse the control session's TLS session.
  const std::string ssl = tls ? "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
                                "require_ssl_reuse=NO\nrsa_cert_file=" + cert().string() +
                                "\nrsa_private_key_file=" + (dir_.path() / "key.pem").string() + "\n"
                              : "ssl_enable=NO\n";
  // Zero for max_per_ip and max_clients removes connection caps. Protocol logging into log() is
  // what count reads.
  writeFile(dir_.path() / "vsftpd.conf",
            "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
                "\nbackground=NO\nrun_as_launching_user=YES\nseccomp_sandbox=NO\n"
                "anonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\nwrite_enable=NO\n"
                "anon_root=" + root().string() + "\nanon_max_rate=" + std::to_string(rate) +
                "\nmax_per_ip=0\nmax_clients=0\npasv_enable=YES\npasv_address=127.0.0.1\n" + ssl +
                "xferlog_enable=NO\nlog_ftp_protocol=YES\ndual_log_enable=YES\nvsftpd_log_file=" + log().string() +
                "\n");
  // Readiness is taken as the port accepting a connection, or the process dying first.
  proc_.start({"/usr/sbin/vsftpd", (dir_.path() / "vsftpd.conf").string()});
  EXPECT_TRUE(waitUntil([&] { return canConnect(port_) || !proc_.running(); }, 20s));
  EXPECT_TRUE(proc_.running()) << proc_.err();
}

TlsFtpServer::~TlsFtpServer() { endProcess(proc_); }

int TlsFtpServer::count(const std::string& prefix) const {
  const std::string text = readOrEmpty(log());
  int n = 0;
  for (size_t at = text.find("FTP command: "); at != std::string::npos; at = text.find("FTP command: ", at + 1)) {
    const size_t quote = text.find(", \"", at);
    if (quote != std::string::npos && text.compare(quote + 3, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

// The binary is found under the cache folder named by the environment variable when it is set and
// non-empty. Otherwise it is under a folder in HOME, or in /root when HOME is unset.
ProFtpd::ProFtpd() : port_(freePort()) {
  const char* cache = std::getenv("BRINDLEX_DEB_CACHE");
  const fs::path binary =
      fs::path(cache && *cache ? cache : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") +
                                             "/.cache/brindlex-debs") /
      "proftpd/usr/sbin/proftpd";
  // It reads the served folder as the anonymous user.
  openToAll(dir_.path());
  fs::create_directories(root());
  openToAll(root());
  const std::string d = dir_.str();
  // The anonymous section serves root() as nobody with every write denied. All commands go to
  // cmds.log, which count reads line by line.
  writeFile(dir_.path() / "proftpd.conf",
            "ServerName \"brindlex test\"\nServerType standalone\nDefaultServer on\nPort " + std::to_string(port_) +
                "\nDefaultAddress 127.0.0.1\nUseIPv6 off\nUser nobody\nGroup nogroup\nPidFile " + d +
                "/proftpd.pid\nScoreboardFile " + d + "/proftpd.scoreboard\nDelayTable none\nWtmpLog off\n"
                "UseReverseDNS off\nUseFtpUsers off\nMaxInstances 100\nSystemLog " + d +
                "/system.log\nTransferLog none\nLogFormat cmds \"%m %J\"\nExtendedLog " + d + "/cmds.log ALL cmds\n"
                "<Anonymous " + root().string() + ">\n  User nobody\n  Group nogroup\n  UserAlias anonymous nobody\n"
                "  RequireValidShell off\n  AnonRequirePassword off\n  MaxClients 100\n"
                "  <Limit WRITE>\n    DenyAll\n  </Limit>\n</Anonymous>\n");
  // A missing binary adds a failure and returns before anything starts. The pid then stays unset,
  // which the destructor checks.
  if (!fs::exists(binary)) {
    ADD_FAILURE() << binary << " is missing: scripts/setup.sh --test unpacks it";
    return;
  }
  proc_.start({binary.string(), "-n", "-c", d + "/proftpd.conf"});
  EXPECT_TRUE(waitUntil([&] { return canConnect(port_) || !proc_.running(); }, 20s));
  EXPECT_TRUE(proc_.running()) << proc_.err() << readOrEmpty(dir_.path() / "system.log");
}

ProFtpd::~ProFtpd() {
  if (proc_.pid() > 0) endProcess(proc_);
}

// Counts log lines that begin with `prefix`.
int ProFtpd::count(const std::string& prefix) const {
  const std::string text = readOrEmpty(dir_.path() / "cmds.log");
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    at = nl + 1;
  }
  return n;
}

}  // namespace bdxtest
