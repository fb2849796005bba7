// The same downloads against independent web servers from Debian, each
// started here on loopback with a config of its own (apache2 and h2o over
// TLS with HTTP/2, nginx, lighttpd, caddy, python's http.server): a file
// replaced or grown on the server while the task is paused, a .tar.gz the
// server sends with a Content-Encoding, and the checksums published beside a
// file. Every finished download is compared with its source by SHA-256.
#include <gtest/gtest.h>

#include <thread>

#include "support/process.h"
#include "support/tls.h"
#include "support/web_servers.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kChangedNotice = "服务器上的文件已更新，已重新开始下载";

class RealServer : public ::testing::TestWithParam<WebKind> {
 protected:
  WebServer srv{GetParam()};
  TempDir trust;
  Instance inst;

  void start(const std::string& settings = "") {
    if (srv.tls()) inst.setLauncher(trustingLauncher(testCert().cert, trust.path()));
    inst.writeState(settings);
    inst.start();
  }
  std::string add(const json& body) {
    auto r = inst.api().postJSON("/api/add", body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["added"], 1) << r.body;
    return inst.api().status()["tasks"].back()["id"];
  }
  json waitStatus(const std::string& id, const std::string& status, std::chrono::milliseconds limit = 60s) {
    json last;
    EXPECT_TRUE(inst.api().waitTaskStatus(id, status, limit, &last))
        << srv.name() << ": never " << status << ": " << last.dump() << "\n" << srv.log();
    return last;
  }
  void cmd(const std::string& route, const json& body) { EXPECT_EQ(inst.api().postJSON(route, body).status, 200); }
};

std::string nameOf(const ::testing::TestParamInfo<WebKind>& p) {
  std::string n = WebServer::name(p.param);
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

}  // namespace

// A file replaced on the server while its task is paused, with other bytes
// of the same size or with more bytes: the resumed task never mixes the two
// versions. Where ranges work, the answers' validators tell the new version
// and the task starts again at once, saying so; a server without ranges
// sends the whole new file, as long as it now is.
TEST_P(RealServer, AFileChangedWhilePausedEndsAsTheNewVersion) {
  start("\"speedLimitKB\":1024");
  struct Variant {
    const char* what;
    size_t newSize;
  };
  const Variant variants[] = {{"replaced", 3u << 20}, {"grown", (3u << 20) + (1u << 20) + 17}};
  int n = 0;
  for (const auto& v : variants) {
    SCOPED_TRACE(std::string(srv.name()) + ", " + v.what);
    const std::string name = "v" + std::to_string(n) + ".bin";
    const std::string oldData = randomData(3u << 20, 100 + n), newData = randomData(v.newSize, 200 + n);
    ++n;
    const std::string link = srv.put(name, oldData, 200s);
    cmd("/api/settings", {{"speedLimitKB", 1024}});
    const std::string id = add({{"urls", link}, {"conns", 4}});
    ASSERT_TRUE(waitUntil([&] { return inst.api().task(id)["downloaded"].get<int64_t>() >= 600 * 1024; }));
    cmd("/api/pause", {{"id", id}});
    waitStatus(id, "paused");
    srv.put(name, newData, 100s);
    cmd("/api/settings", {{"speedLimitKB", 0}});
    cmd("/api/resume", {{"id", id}});
    const json done = waitStatus(id, "done");
    ASSERT_TRUE(done.contains("path")) << done.dump();
    EXPECT_EQ(sha256File(done["path"].get<std::string>()), sha256Of(newData)) << readFile(inst.logFile());
    EXPECT_EQ(done["total"], newData.size());
    EXPECT_EQ(done["resumable"], srv.ranges());
    if (srv.ranges()) {
      EXPECT_EQ(done.value("notice", ""), kChangedNotice);
      EXPECT_NE(readFile(inst.logFile()).find("task " + id + ": the file on the server changed ("), std::string::npos);
    }
  }
}

// A .tar.gz that the server sends with "Content-Encoding: gzip" (or x-gzip)
// is saved as the bytes the link names, still compressed: nothing asks for an
// encoding, and nothing decodes one.
TEST_P(RealServer, AnEncodedArchiveIsSavedAsSent) {
  if (!srv.encodes()) GTEST_SKIP() << srv.name() << " sends no Content-Encoding for files";
  TempDir src;
  writeFile(src / "a.tar", randomData(1500000, 7) + std::string(600000, 'z'));
  ASSERT_EQ(runToEnd({"gzip", "-n", (src / "a.tar").string()}).exitCode, 0);
  const std::string gz = readFile(src / "a.tar.gz");
  const std::string link = srv.put("enc/a.tar.gz", gz);
  start();
  for (int conns : {1, 4}) {
    const json done = waitStatus(add({{"urls", link}, {"conns", conns}}), "done");
    ASSERT_TRUE(done.contains("path")) << done.dump();
    EXPECT_EQ(sha256File(done["path"].get<std::string>()), sha256Of(gz)) << srv.name() << ", " << conns;
    EXPECT_EQ(done["total"], gz.size());
  }
}

// What a finished file is checked against, and what the task says: a
// checksum published beside it (a .sha256 with the digest alone, or a
// SHA256SUMS list), the one the user gave, none at all; a mismatch keeps no
// final file and a new attempt fetches the whole file again.
TEST_P(RealServer, FinishedFilesAreCheckedAgainstPublishedAndGivenChecksums) {
  const std::string a = randomData(700000, 31), b = randomData(500000, 32), c = randomData(300000, 33),
                    bad = randomData(400000, 34);
  srv.put("rel/a.iso", a);
  srv.put("rel/a.iso.sha256", sha256Of(a) + "\n");
  srv.put("rel/b.img", b);
  srv.put("rel/SHA256SUMS", sha256Of(c) + "  other.img\n" + sha256Of(b) + " *b.img\n");
  srv.put("none/c.bin", c);
  srv.put("rel/bad.bin", bad);
  srv.put("rel/bad.bin.sha256", sha256Of(c) + "  bad.bin\n");
  start("\"retryTimes\":2");
  struct Case {
    std::string link;
    std::string checksum;
    std::string check;  // what the task says once done
  };
  const Case cases[] = {
      {srv.url("rel/a.iso"), "", "与发布的 a.iso.sha256 一致"},
      {srv.url("rel/b.img"), "", "与发布的 SHA256SUMS 一致"},
      {srv.url("none/c.bin"), "", "未找到可核对的校验值"},
      {srv.url("none/c.bin"), "sha256:" + sha256Of(c), "SHA-256 与填写的校验值一致"},
  };
  for (const auto& k : cases) {
    json body = {{"urls", k.link}, {"conns", 3}};
    if (!k.checksum.empty()) body["checksum"] = k.checksum;
    const json done = waitStatus(add(body), "done");
    EXPECT_EQ(done.value("check", ""), k.check) << srv.name() << " " << k.link;
  }

  const std::string id = add({{"urls", srv.url("rel/bad.bin")}, {"conns", 3}});
  json failed = waitStatus(id, "failed");
  EXPECT_EQ(failed.value("err", ""), "文件校验失败：与发布的 bad.bin.sha256 不一致（期望 " + sha256Of(c) + "，实际 " +
                                         sha256Of(bad) + "）");
  EXPECT_EQ(failed["retry"], 0);  // the same bytes would fail again
  EXPECT_EQ(failed["downloaded"], 0);
  EXPECT_FALSE(fs::exists(inst.downloads() / "bad.bin"));
  // Fixed on the server: the next attempt downloads it again and passes.
  srv.put("rel/bad.bin.sha256", sha256Of(bad) + "  bad.bin\n");
  cmd("/api/resume", {{"id", id}});
  const json done = waitStatus(id, "done");
  EXPECT_EQ(done.value("check", ""), "与发布的 bad.bin.sha256 一致");
  EXPECT_EQ(sha256File(done["path"].get<std::string>()), sha256Of(bad));
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServer, ::testing::ValuesIn(allWebKinds()), nameOf);
