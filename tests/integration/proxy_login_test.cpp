// A manual proxy that wants a login: squid (HTTP, Basic) for plain requests
// and CONNECT tunnels, dante (SOCKS5, user name and password). Without a
// login, or with a wrong one, the task says so in plain words, whichever way
// the proxy was asked; the password is kept like every secret.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/nginx.h"
#include "support/process.h"
#include "support/proxies.h"
#include "support/tls.h"
#include "support/web_servers.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kPassword = "s3cr;et pw";

struct Login {
  std::string user, password;
};

// One program with these proxy settings, trusting the test certificate; the
// task's view once it is done or failed, with the SHA-256 of a finished file
// as "sha256" (the program's folders go with it).
json fetchThrough(const std::string& type, int port, const std::optional<Login>& login, const std::string& link) {
  TempDir trust;
  Instance run;
  run.setLauncher(trustingLauncher(testCert().cert, trust.path()));
  json settings = {{"retryTimes", 0}, {"proxyMode", "manual"}, {"proxyType", type}, {"proxyAddr", "127.0.0.1"},
                   {"proxyPort", port}};
  if (login) {
    settings["proxyUser"] = login->user;
    settings["proxyPassword"] = login->password;
  }
  const std::string s = settings.dump();
  run.writeState(s.substr(1, s.size() - 2));
  run.start();
  auto r = run.api().postJSON("/api/add", {{"urls", link}, {"conns", 2}});
  EXPECT_EQ(r.json()["added"], 1) << r.body;
  const std::string id = run.api().status()["tasks"][0]["id"];
  json v;
  EXPECT_TRUE(waitUntil([&] {
    v = run.api().task(id);
    return v["status"] == "done" || v["status"] == "failed";
  }));
  const std::string status = run.api().get("/api/status").body;
  EXPECT_EQ(status.find(kPassword), std::string::npos);
  EXPECT_EQ(status.find("proxyPassword\""), std::string::npos) << "the status shows only whether it is set";
  if (v["status"] == "done") {
    EXPECT_EQ(v.value("check", ""), "未找到可核对的校验值");
    v["sha256"] = sha256File(v["path"].get<std::string>());
  }
  run.stop();
  return v;
}

}  // namespace

TEST(ProxyLogin, HttpProxyPlainAndThroughConnect) {
  Squid squid("bob", kPassword);
  Nginx plain;
  WebServer tls(WebKind::Apache);
  const std::string data = randomData(300000, 61);
  const std::string plainLink = plain.serve("p.bin", data), tlsLink = tls.put("t.bin", data);
  const Login good{"bob", kPassword}, bad{"bob", "nope"};
  struct Case {
    std::string link;
    std::optional<Login> login;
    std::string err;  // the start of the message; empty: done
  };
  const Case cases[] = {
      {plainLink, good, ""},
      {tlsLink, good, ""},
      {plainLink, std::nullopt, "探测失败: 代理服务器要求登录（服务器返回 407 Proxy Authentication Required）"},
      {tlsLink, std::nullopt, "探测失败: 代理服务器要求登录（"},
      {tlsLink, bad, "探测失败: 代理服务器拒绝登录（用户名或密码不对）（"},
  };
  for (const auto& c : cases) {
    const json v = fetchThrough("http", squid.port(), c.login, c.link);
    if (c.err.empty()) {
      ASSERT_EQ(v["status"], "done") << c.link << " " << v.dump() << squid.log();
      EXPECT_EQ(v["sha256"], sha256Of(data));
    } else {
      EXPECT_EQ(v.value("err", "").rfind(c.err, 0), 0u) << c.link << ": " << v.value("err", "");
    }
  }
}

TEST(ProxyLogin, Socks5UserAndPassword) {
  Dante dante("bdxproxy", kPassword);
  Nginx origin;
  const std::string data = randomData(300000, 62);
  const std::string link = origin.serve("s.bin", data);
  const json good = fetchThrough("socks5", dante.port(), Login{"bdxproxy", kPassword}, link);
  ASSERT_EQ(good["status"], "done") << good.dump() << dante.log();
  EXPECT_EQ(good["sha256"], sha256Of(data));
  EXPECT_EQ(fetchThrough("socks5", dante.port(), std::nullopt, link).value("err", "").rfind("探测失败: 代理服务器要求登录（", 0), 0u);
  EXPECT_EQ(fetchThrough("socks5", dante.port(), Login{"bdxproxy", "nope"}, link).value("err", "")
                .rfind("探测失败: 代理服务器拒绝登录（用户名或密码不对）（", 0),
            0u);
}

// The password is a secret: in the private state file only; the settings
// route keeps it while a request does not name it and clears it with "".
TEST(ProxyLogin, ThePasswordIsKeptLikeASecret) {
  Instance inst;
  inst.start();
  auto set = [&](const json& body) { EXPECT_EQ(inst.api().postJSON("/api/settings", body).status, 200); };
  auto stored = [&] { return json::parse(readFile(inst.stateFile()))["settings"]; };
  set({{"proxyMode", "manual"}, {"proxyUser", "bob"}, {"proxyPassword", kPassword}});
  EXPECT_EQ(stored()["proxyPassword"], kPassword);
  struct stat st{};
  ASSERT_EQ(::stat(inst.stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json s = inst.api().status()["settings"];
  EXPECT_EQ(s["proxyUser"], "bob");
  EXPECT_EQ(s["proxyPasswordSet"], true);
  EXPECT_FALSE(s.contains("proxyPassword"));
  set({{"proxyUser", "bob"}, {"proxyAddr", "127.0.0.1"}});  // the form without a new password
  EXPECT_EQ(stored()["proxyPassword"], kPassword);
  EXPECT_EQ(inst.api().postJSON("/api/settings", {{"proxyPassword", "a\nb"}}).status, 400);
  set({{"proxyPassword", ""}});
  EXPECT_EQ(stored()["proxyPassword"], "");
  EXPECT_EQ(inst.api().status()["settings"]["proxyPasswordSet"], false);
  EXPECT_EQ(readFile(inst.logFile()).find(kPassword), std::string::npos);
}
