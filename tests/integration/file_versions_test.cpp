// Which version of a file a resumed download continues, against small
// in-test servers for what real servers do not all do: one that honours
// If-Range only as a date (as some caches and CDNs do), one that names no
// version at all, and ones that send a digest of the file. Also the checks
// of a checksum given with a link.
#include <gtest/gtest.h>

#include <mutex>

#include "support/process.h"
#include "support/raw_server.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kChangedNotice = "服务器上的文件已更新，已重新开始下载";

// One file in versions. Answers ranges; names the version with an entity tag
// and a date unless `anonymous`; with `dateOnlyIfRange` it compares If-Range
// only as a date and answers any other If-Range with the whole file.
class VersionedServer {
 public:
  bool anonymous = false;
  bool dateOnlyIfRange = false;
  std::string extraHeaders;  // sent with every answer

  explicit VersionedServer(std::string data) { setVersion(std::move(data)); }
  void setVersion(std::string data) {
    std::lock_guard lk(mu_);
    data_ = std::move(data);
    ++version_;
    etag_ = "\"v" + std::to_string(version_) + "\"";
    lastModified_ = "Tue, 0" + std::to_string(version_) + " Oct 2024 10:00:00 GMT";
  }
  std::string url(const std::string& path) const { return srv_.url(path); }
  // Every If-Range value received, and what was answered to it.
  std::vector<std::pair<std::string, int>> ifRanges() const {
    std::lock_guard lk(mu_);
    return ifRanges_;
  }
  // First bytes asked for by the ranges after the probe.
  std::vector<int64_t> rangeStarts() const {
    std::lock_guard lk(mu_);
    return starts_;
  }

 private:
  void answer(const RawRequest& req, RawConn& c) {
    std::string data, headers = "Date: Fri, 01 Nov 2024 10:00:00 GMT\r\n";
    std::string ifRange;
    bool whole;
    {
      std::lock_guard lk(mu_);
      data = data_;
      if (!anonymous) headers += "ETag: " + etag_ + "\r\nLast-Modified: " + lastModified_ + "\r\n";
      headers += extraHeaders;
      auto it = req.headers.find("if-range");
      ifRange = it == req.headers.end() ? "" : it->second;
      whole = !ifRange.empty() && (dateOnlyIfRange ? ifRange != lastModified_
                                                   : ifRange != etag_ && ifRange != lastModified_);
      if (!ifRange.empty()) ifRanges_.emplace_back(ifRange, whole ? 200 : 206);
      if (req.hasRange && req.rangeEnd != 0) starts_.push_back(req.rangeStart);
    }
    if (req.path.find(".sha") != std::string::npos || req.path.find("SUMS") != std::string::npos ||
        req.path.find(".md5") != std::string::npos || req.path.find("sums.txt") != std::string::npos) {
      c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    RawRequest r = req;
    if (whole) r.hasRange = false;
    RawServer::serveRange(r, c, data, headers);
  }

  mutable std::mutex mu_;
  std::string data_, etag_, lastModified_;
  int version_ = 0;
  std::vector<std::pair<std::string, int>> ifRanges_;
  std::vector<int64_t> starts_;
  RawServer srv_{[this](const RawRequest& req, RawConn& c) { answer(req, c); }};
};

class FileVersions : public ::testing::Test {
 protected:
  Instance inst;

  std::string add(const json& body) {
    auto r = inst.api().postJSON("/api/add", body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["added"], 1) << r.body;
    return inst.api().status()["tasks"].back()["id"];
  }
  json waitStatus(const std::string& id, const std::string& status, std::chrono::milliseconds limit = 60s) {
    json last;
    EXPECT_TRUE(inst.api().waitTaskStatus(id, status, limit, &last)) << "never " << status << ": " << last.dump();
    return last;
  }
  void cmd(const std::string& route, const json& body) { EXPECT_EQ(inst.api().postJSON(route, body).status, 200); }
  // Downloads under a speed limit until part of it is there, pauses, lets
  // `whilePaused` run, lifts the limit and resumes; the view once done.
  json pauseAndResume(const std::string& link, const std::function<void()>& whilePaused) {
    cmd("/api/settings", {{"speedLimitKB", 512}});
    const std::string id = add({{"urls", link}, {"conns", 4}});
    EXPECT_TRUE(waitUntil([&] { return inst.api().task(id)["downloaded"].get<int64_t>() >= 300 * 1024; }));
    cmd("/api/pause", {{"id", id}});
    waitStatus(id, "paused");
    whilePaused();
    cmd("/api/settings", {{"speedLimitKB", 0}});
    cmd("/api/resume", {{"id", id}});
    return waitStatus(id, "done");
  }
};

}  // namespace

// A server that answers an entity tag in If-Range with the whole file: that
// answer is never written at a range's offset; the task asks with the date
// next and goes on where it stopped, or starts over when the file changed.
TEST_F(FileVersions, ACacheThatHonoursIfRangeOnlyAsADate) {
  const std::string v1 = randomData(1'500'000, 1), v2 = randomData(1'500'000, 2);
  VersionedServer srv(v1);
  srv.dateOnlyIfRange = true;
  inst.start();

  json done = pauseAndResume(srv.url("/same.bin"), [] {});
  EXPECT_EQ(sha256File(done["path"].get<std::string>()), sha256Of(v1));
  EXPECT_FALSE(done.contains("notice"));
  bool wholeForTag = false, rangeForDate = false;
  for (const auto& [value, code] : srv.ifRanges()) {
    if (value == "\"v1\"" && code == 200) wholeForTag = true;
    if (value == "Tue, 01 Oct 2024 10:00:00 GMT" && code == 206) rangeForDate = true;
  }
  EXPECT_TRUE(wholeForTag && rangeForDate) << "asked with the tag first, then with the date";

  done = pauseAndResume(srv.url("/changed.bin"), [&] { srv.setVersion(v2); });
  EXPECT_EQ(sha256File(done["path"].get<std::string>()), sha256Of(v2));
  EXPECT_EQ(done.value("notice", ""), kChangedNotice);
}

// A server that names no version: a resumed range asks again for the bytes
// just before the resume point; the same bytes go on, other bytes start the
// download over.
TEST_F(FileVersions, WithoutValidatorsTheBytesBeforeTheResumePointDecide) {
  const std::string v1 = randomData(1'500'000, 3), v2 = randomData(1'500'000, 4);
  VersionedServer srv(v1);
  srv.anonymous = true;
  inst.start();

  json done = pauseAndResume(srv.url("/same.bin"), [] {});
  EXPECT_EQ(sha256File(done["path"].get<std::string>()), sha256Of(v1));
  EXPECT_FALSE(done.contains("notice"));
  // Every segment starts at a multiple of the plan; a resumed one earlier.
  const int64_t segment = 1'500'000 / 4;
  int reread = 0;
  for (int64_t s : srv.rangeStarts())
    if (s % segment != 0) ++reread;
  EXPECT_GE(reread, 1);

  done = pauseAndResume(srv.url("/changed.bin"), [&] { srv.setVersion(v2); });
  EXPECT_EQ(sha256File(done["path"].get<std::string>()), sha256Of(v2));
  EXPECT_EQ(done.value("notice", ""), kChangedNotice);
  EXPECT_NE(readFile(inst.logFile()).find("differ from the file on disk"), std::string::npos);
}

// A digest the server sends for the whole file is checked before the file
// gets its name; a mismatch keeps no final file.
TEST_F(FileVersions, ServerDigestsAreChecked) {
  const std::string data = randomData(600'000, 5);
  // The SHA-256 and SHA-512 of data, and of other bytes, in Base64.
  auto b64 = [](const std::string& hex) {
    std::string raw;
    for (size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < raw.size(); i += 3) {
      uint32_t v = static_cast<unsigned char>(raw[i]) << 16;
      if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
      if (i + 2 < raw.size()) v |= static_cast<unsigned char>(raw[i + 2]);
      out += t[(v >> 18) & 63];
      out += t[(v >> 12) & 63];
      out += i + 1 < raw.size() ? t[(v >> 6) & 63] : '=';
      out += i + 2 < raw.size() ? t[v & 63] : '=';
    }
    return out;
  };
  const std::string good = b64(sha256Of(data)), bad = b64(sha256Of("other"));
  VersionedServer matching(data), wrong(data);
  matching.extraHeaders = "Repr-Digest: sha-256=:" + good + ":\r\n";
  wrong.extraHeaders = "Digest: SHA-256=" + bad + "\r\n";
  inst.writeState("\"retryTimes\":2");
  inst.start();
  json done = waitStatus(add({{"urls", matching.url("/ok.bin")}, {"conns", 3}}), "done");
  EXPECT_EQ(done.value("check", ""), "SHA-256 与服务器提供的一致");
  EXPECT_EQ(sha256File(done["path"].get<std::string>()), sha256Of(data));

  const std::string id = add({{"urls", wrong.url("/bad.bin")}, {"conns", 3}});
  json failed = waitStatus(id, "failed");
  EXPECT_EQ(failed.value("err", ""), "文件校验失败：SHA-256 与服务器提供的不一致（期望 " + sha256Of("other") +
                                         "，实际 " + sha256Of(data) + "）");
  EXPECT_EQ(failed.value("check", ""), "SHA-256 与服务器提供的不一致");
  EXPECT_FALSE(fs::exists(inst.downloads() / "bad.bin"));
  EXPECT_EQ(failed["downloaded"], 0);
}

// A checksum given with a link is the file's: checked with the link's own
// algorithm, refused when it cannot be one, and only for one link.
TEST_F(FileVersions, AGivenChecksum) {
  const std::string data = randomData(300'000, 6);
  VersionedServer srv(data);
  inst.writeState("\"retryTimes\":0");
  inst.start();
  const struct {
    std::string checksum;
    std::string status, check;
  } cases[] = {
      {sha256Of(data), "done", "SHA-256 与填写的校验值一致"},
      {"SHA-256:" + sha256Of(data).substr(0, 63) + "0", "failed", "SHA-256 与填写的校验值不一致"},
  };
  for (const auto& c : cases) {
    const json v = waitStatus(add({{"urls", srv.url("/f.bin")}, {"checksum", c.checksum}}), c.status);
    EXPECT_EQ(v.value("check", ""), c.check);
    EXPECT_EQ(v.value("checksum", ""), "sha256:" + c.checksum.substr(c.checksum.size() - 64));
  }
  const std::pair<json, std::string> refused[] = {
      {{{"urls", srv.url("/f.bin")}, {"checksum", "sha256:abc"}}, "SHA-256 校验值应为 64 位十六进制数字"},
      {{{"urls", srv.url("/a.bin") + "\n" + srv.url("/b.bin")}, {"checksum", sha256Of(data)}}, "校验值只能用于单个链接"},
  };
  for (const auto& [body, msg] : refused) {
    auto r = inst.api().postJSON("/api/add", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, msg + "\n");
  }
  auto r = inst.api().postJSON("/api/add", {{"urls", "magnet:?xt=urn:btih:" + std::string(40, 'a')},
                                            {"checksum", sha256Of(data)}});
  EXPECT_EQ(r.json()["added"], 0);
  EXPECT_EQ(r.json()["error"], "磁力链接不需要校验值（BT 下载会逐块校验）");
}
