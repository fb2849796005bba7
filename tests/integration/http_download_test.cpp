// HTTP downloads end to end: the real binary against nginx and in-test servers.
// Every finished download is compared with its source by SHA-256.
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "support/nginx.h"
#include "support/process.h"
#include "support/proxies.h"
#include "support/raw_server.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Each test gets one fresh Instance of the app under test. The test changes its state or
// environment first and then calls start(). The helpers below drive the app's HTTP API and read
// the state file it saves.
class HttpDownload : public ::testing::Test {
 protected:
  Instance inst;

  // Adds one link and returns the new task's id.
  std::string add(const std::string& link, int conns = 0, const std::string& filename = "") {
    // Ids already present are collected first, so the new task is found by difference rather than
    // by position. This keeps working when the state already holds tasks or the list is not in
    // insertion order.
    std::set<std::string> before;
    const json before0 = inst.api().status();
    for (const auto& t : before0["tasks"]) before.insert(t["id"].get<std::string>());
    json body = {{"urls", link}};
    // A zero conns or an empty filename is left out of the request, so the app applies its own
    // default.
    if (conns) body["conns"] = conns;
    if (!filename.empty()) body["filename"] = filename;
    auto r = inst.api().postJSON("/api/add", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["added"], 1) << r.body;
    const json after = inst.api().status();
    // Returns the first id that was not there before; if the add failed, the test is marked failed
    // and an empty id comes back.
    for (const auto& t : after["tasks"])
      if (!before.count(t["id"].get<std::string>())) return t["id"];
    ADD_FAILURE() << "no new task";
    return "";
  }

  json waitStatus(const std::string& id, const std::string& status, std::chrono::milliseconds limit = 60s) {
    json last;
    // Polls the task view until it shows the wanted status or the limit runs out. A removed task
    // gives null, which never matches.
    bool ok = waitUntil(
        [&] {
          last = inst.api().task(id);
          return !last.is_null() && last["status"] == status;
        },
        limit);
    // The last view is returned even on timeout, so the failure message and the caller both see
    // what the task was really doing.
    EXPECT_TRUE(ok) << "task never became " << status << ": " << last.dump();
    return last;
  }

  json waitProgress(const std::string& id, int64_t atLeast) {
    json last;
    // Uses waitUntil's default limit; on timeout the expectation fails, but the last view is still
    // returned for the caller to inspect.
    EXPECT_TRUE(waitUntil([&] {
      last = inst.api().task(id);
      return last["downloaded"].get<int64_t>() >= atLeast;
    }));
    return last;
  }

  void cmd(const std::string& route, const std::string& id) {
    EXPECT_EQ(inst.api().postJSON(route, {{"id", id}}).status, 200);
  }

  // The task's record in the state file.
  json stored(const std::string& id) {
    // Reads the state file itself rather than the API, so the result is what has been saved to
    // disk. An id that is absent gives null.
    auto st = json::parse(readFile(inst.stateFile()));
    for (const auto& t : st["tasks"])
      if (t["id"] == id) return t;
    return nullptr;
  }

  void expectFile(const json& view, const std::string& data) {
    // An ASSERT in a void helper returns only from the helper; the calling test goes on.
    ASSERT_TRUE(view.contains("path")) << view.dump();
    fs::path p = view["path"].get<std::string>();
    EXPECT_EQ(sha256File(p), sha256Of(data)) << p;
    // Once a download has finished, its ".vtpart" partial file must no longer exist.
    EXPECT_FALSE(fs::exists(p.string() + ".vtpart"));
    // When the size is unknown (total below zero), downloaded is compared with itself, so only
    // known sizes are checked against total.
    EXPECT_EQ(view["downloaded"], view["total"].get<int64_t>() < 0 ? view["downloaded"] : view["total"]);
  }
};

// Reads each stored segment's start and end (both inclusive) and ignores its done count, so plans
// can be compared as plain pairs.
std::vector<std::pair<int64_t, int64_t>> segmentsOf(const json& rec) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& s : rec["segments"]) out.emplace_back(s["start"], s["end"]);
  return out;
}

}  // namespace

TEST_F(HttpDownload, SixteenConnectionsFromNginx) {
  Nginx nginx;
  // The size is 3 MiB plus 17 bytes, which is not a multiple of 16, so the plan must place the odd
  // bytes somewhere.
  std::string data = randomData(3 * 1024 * 1024 + 17, 1);
  inst.start();
  std::string id = add(nginx.serve("files/big.bin", data), 16);
  auto v = waitStatus(id, "done");
  EXPECT_EQ(v["filename"], "big.bin");
  EXPECT_EQ(v["total"], data.size());
  expectFile(v, data);
  // The status shows "done" a moment before the save that records it is on disk.
  json rec;
  ASSERT_TRUE(waitUntil([&] { return (rec = stored(id)) != nullptr && rec["status"] == "done"; }));
  EXPECT_EQ(rec["rangeOk"], true);
  EXPECT_EQ(rec["probed"], true);
  ASSERT_EQ(rec["segments"].size(), 16u);
  // Ends are inclusive, so a finished segment has done equal to end - start + 1.
  for (const auto& s : rec["segments"]) EXPECT_EQ(s["done"], s["end"].get<int64_t>() - s["start"].get<int64_t>() + 1);
}

TEST_F(HttpDownload, SegmentPlans) {
  Nginx nginx;
  inst.start();
  struct Case {
    size_t size;
    int conns;
    std::vector<std::pair<int64_t, int64_t>> want;
  };
  // 1000 bytes over 3 connections gives 333-byte segments, and the last one takes the remainder:
  // 666 to 999 is 334 bytes. With fewer bytes than connections, each byte becomes one segment, so
  // 5 bytes give 5 segments, not 16. A single byte always gives one segment.
  const Case cases[] = {
      {1000, 3, {{0, 332}, {333, 665}, {666, 999}}},
      {5, 16, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
      {1, 8, {{0, 0}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The seed and the served path both take n, so every case downloads distinct data from its own
    // path.
    std::string data = randomData(c.size, 100 + n);
    std::string id = add(nginx.serve("plan/" + std::to_string(n++) + ".bin", data), c.conns);
    auto v = waitStatus(id, "done");
    expectFile(v, data);
    EXPECT_EQ(segmentsOf(stored(id)), c.want) << c.size << "/" << c.conns;
  }
}

TEST_F(HttpDownload, ServerWithoutRangesGetsOneSegment) {
  Nginx nginx;
  std::string data = randomData(200000, 2);
  inst.start();
  std::string id = add(nginx.serve("norange/f.bin", data), 8);
  auto v = waitStatus(id, "done");
  expectFile(v, data);
  auto rec = stored(id);
  EXPECT_EQ(rec["rangeOk"], false);
  // With rangeOk false, the 8 connections asked for collapse into one segment that covers byte 0
  // to size-1.
  EXPECT_EQ(segmentsOf(rec), (std::vector<std::pair<int64_t, int64_t>>{{0, 199999}}));
}

TEST_F(HttpDownload, WithoutRangesAPausedTaskStartsAgainFromByteZero) {
  std::string data = randomData(400000, 3);
  std::mutex mu;
  std::vector<std::string> ranges;
  // Records each request's Range header, or an empty string when there is none. The mutex guards
  // the list because requests on different connections can run at once.
  RawServer srv([&](const RawRequest& req, RawConn& c) {
    {
      std::lock_guard lk(mu);
      ranges.push_back(req.hasRange ? req.headers.at("range") : "");
    }
    // Always a full 200 answer that ignores any Range, so the app sees a server that cannot
    // resume.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\nConnection: close\r\n\r\n");
    // A slow body, so there is time to pause.
    for (size_t off = 0; off < data.size(); off += 20000) {
      if (!c.send(data.substr(off, 20000))) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  inst.start();
  std::string id = add(srv.url("/slow.bin"), 4);
  waitProgress(id, 60000);
  cmd("/api/pause", id);
  waitStatus(id, "paused");
  cmd("/api/resume", id);
  auto v = waitStatus(id, "done");
  expectFile(v, data);
  std::lock_guard lk(mu);
  ASSERT_GE(ranges.size(), 3u);
  // The first request is the one-byte probe. The server answered it with 200, so no later request
  // carries a Range: after the resume, the body is fetched from byte zero again. At least three
  // requests are needed: the probe, the first fetch and the fetch after the resume.
  EXPECT_EQ(ranges[0], "bytes=0-0");  // the probe
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i], "") << i;
}

TEST_F(HttpDownload, NoLengthCompletesAtTheEndOfTheBody) {
  std::string data = randomData(123457, 4);
  // There is no Content-Length, so the body ends only when the connection closes.
  RawServer srv([&](const RawRequest&, RawConn& c) { c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + data); });
  inst.start();
  std::string id = add(srv.url("/nolen"), 4);
  auto v = waitStatus(id, "done");
  EXPECT_EQ(v["total"], -1);
  expectFile(v, data);
  // An unknown size is stored as one open-ended segment whose end is -1.
  EXPECT_EQ(segmentsOf(stored(id)), (std::vector<std::pair<int64_t, int64_t>>{{0, -1}}));
}

TEST_F(HttpDownload, FileNameRules) {
  std::string data = "hello";
  RawServer srv([&](const RawRequest& req, RawConn& c) {
    std::string cd;
    // The UTF-8 encoded filename* parameter wins over the plain filename.
    if (req.path == "/cd-ext") cd = "Content-Disposition: attachment; filename=\"x.bin\"; filename*=UTF-8''%E4%B8%AD.txt\r\n";
    // The name carries parent-folder steps and a backslash-separated folder; only the last
    // component is kept.
    if (req.path == "/cd-folder") cd = "Content-Disposition: attachment; filename=\"../../evil/dir\\\\c.txt\"\r\n";
    // The quote is never closed, so the header is not used and the name comes from the URL's last
    // path segment.
    if (req.path == "/cd-bad") cd = "Content-Disposition: attachment; filename=\"unterminated\r\n";
    RawServer::serveRange(req, c, data, cd);
  });
  inst.start();
  struct Case {
    std::string path, given, want;
  };
  std::vector<Case> cases = {
      {"/cd-ext", "", "中.txt"},
      {"/cd-folder", "", "c.txt"},
      {"/cd-bad/from-url.txt", "", "from-url.txt"},
      {"/dir/", "", ""},  // "download-" and the id
      {"/cd-ext", "given:name.bin", "given_name.bin"},
  };
  for (const auto& c : cases) {
    std::string id = add(srv.url(c.path), 1, c.given);
    auto v = waitStatus(id, "done");
    EXPECT_EQ(v["filename"], c.want.empty() ? "download-" + id : c.want) << c.path;
    expectFile(v, data);
  }
}

TEST_F(HttpDownload, NotFoundFailsAtTheProbe) {
  Nginx nginx;
  // With retryTimes 0, the first failure is final and the retry counter stays at 0.
  inst.writeState("\"retryTimes\":0");
  inst.start();
  std::string id = add(nginx.url("/missing.bin"));
  auto v = waitStatus(id, "failed");
  EXPECT_EQ(v["err"], "探测失败: 文件不存在或已被删除（服务器返回 404 Not Found）");
  EXPECT_EQ(v["retry"], 0);
}

// Each common failure reaches the task in plain words first, with the
// transport's own detail after them in brackets.
TEST_F(HttpDownload, FailuresAreNamedInPlainWords) {
  Nginx nginx;
  const std::string tlsLink = "https://" + nginx.serve("tls.bin", randomData(1000, 3)).substr(7);
  // A port that nothing in this test listens on, so connecting to it is refused.
  const int closed = freePort();
  RawServer cut([&](const RawRequest&, RawConn& c) {
    // Promises 10 bytes but sends one, then the handler returns, so the body ends short.
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\nContent-Range: bytes 0-9/100\r\n\r\nx");
  });
  RawServer busy([&](const RawRequest&, RawConn& c) {
    c.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  });
  inst.writeState("\"retryTimes\":0");
  inst.start();
  struct Case {
    std::string link, prefix;
  };
  // Prefixes that end in the full-width opening bracket must be followed by the transport's
  // detail; the 503 message is whole as given.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/x.bin", "探测失败: 服务器拒绝连接（"},
      {"http://origin.invalid/x.bin", "探测失败: 找不到服务器（域名无法解析）（"},
      {tlsLink, "探测失败: 安全连接失败（证书或加密协商出错）（"},
      {cut.url("/cut.bin"), "探测失败: 连接提前结束（"},
      {busy.url("/busy.bin"), "探测失败: 服务器暂时不可用（服务器返回 503 Service Unavailable）"},
  };
  for (const auto& c : cases) {
    auto v = waitStatus(add(c.link, 1), "failed", 30s);
    const std::string err = v["err"];
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << c.link << ": " << err;
    // The detail is the transport's own text, kept for whoever needs it.
    if (c.prefix.ends_with("（")) {
      // The closing full-width bracket takes 3 bytes in UTF-8, so the message must be longer than
      // prefix plus 3 bytes to hold at least one byte of detail.
      EXPECT_GT(err.size(), c.prefix.size() + 3) << err;
    }
  }
}

TEST_F(HttpDownload, AProxyThatIsDownIsNamedAsTheProxy) {
  const int closed = freePort();
  // The proxy points at a closed port, and the error must name that proxy's address and port
  // rather than the origin.
  inst.writeState("\"retryTimes\":0,\"proxyMode\":\"manual\",\"proxyAddr\":\"127.0.0.1\",\"proxyPort\":" +
                  std::to_string(closed));
  inst.start();
  auto v = waitStatus(add("http://origin.invalid/x.bin", 1), "failed", 30s);
  const std::string want = "探测失败: 代理服务器 127.0.0.1:" + std::to_string(closed) + " 连接失败（";
  EXPECT_EQ(v["err"].get<std::string>().rfind(want, 0), 0u) << v["err"];
}

TEST_F(HttpDownload, AutomaticRetriesThenFailed) {
  Nginx nginx;
  // Two automatic retries one second apart: the task ends failed after its third attempt, with
  // retry at 2.
  inst.writeState("\"retryTimes\":2,\"retryIntervalSec\":1");
  inst.start();
  std::string id = add(nginx.url("/missing.bin"));
  auto v = waitStatus(id, "failed", 30s);
  EXPECT_EQ(v["retry"], 2);
  const std::string msg = "探测失败: 文件不存在或已被删除（服务器返回 404 Not Found）";
  EXPECT_EQ(v["err"], msg);
  std::string log = readFile(inst.logFile());
  // Each expected log line must appear followed by a newline, and no "attempt 3" may appear, so
  // there is no third retry.
  for (const std::string& line :
       {"task " + id + " failed (attempt 1/2), auto-retry in 1s: " + msg, "task " + id + " auto-retry attempt 1 starting",
        "task " + id + " failed (attempt 2/2), auto-retry in 1s: " + msg, "task " + id + " auto-retry attempt 2 starting"})
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("attempt 3"), std::string::npos);
  // The retry route queues a failed task again with its retries counted from zero.
  cmd("/api/retry", id);
  json again;
  EXPECT_TRUE(waitUntil([&] {
    again = inst.api().task(id);
    return again["status"] == "retrying";
  }));
  // The first retry after the manual requeue shows as retry 1.
  EXPECT_EQ(again["retry"], 1);
}

TEST_F(HttpDownload, PausingARetryingTaskCancelsTheRetry) {
  Nginx nginx;
  // Three retries one second apart; after the pause, the test waits 1.5 s, longer than one
  // interval, so any retry still pending would have had time to change the status.
  inst.writeState("\"retryTimes\":3,\"retryIntervalSec\":1");
  inst.start();
  std::string id = add(nginx.url("/missing.bin"));
  waitStatus(id, "retrying");
  cmd("/api/pause", id);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(inst.api().task(id)["status"], "paused");
}

TEST_F(HttpDownload, EarlyCloseFailsAfterFourAttempts) {
  const int64_t size = 1'000'000;
  std::string data = randomData(static_cast<size_t>(size), 5);
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> asked;  // first byte asked for, bytes sent
  RawServer srv([&](const RawRequest& req, RawConn& c) {
    // A request whose range ends at byte 0 is the probe, and it gets a real answer with the same
    // ETag as the later ones. Other requests without a Range get no answer.
    if (req.rangeEnd == 0) return RawServer::serveRange(req, c, data, "ETag: \"v1\"\r\n");
    if (!req.hasRange) return;
    // Promise the whole range, deliver half of it.
    int64_t len = req.rangeEnd - req.rangeStart + 1;
    {
      std::lock_guard lk(mu);
      // Records the first byte asked for and the half-length actually sent.
      asked.emplace_back(req.rangeStart, len / 2);
    }
    // Content-Length promises the whole range but only half follows, so each fetch ends early
    // while the ETag still matches.
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(len) + "\r\nContent-Range: bytes " +
           std::to_string(req.rangeStart) + "-" + std::to_string(req.rangeEnd) + "/" + std::to_string(size) +
           "\r\nETag: \"v1\"\r\n\r\n" + data.substr(static_cast<size_t>(req.rangeStart), static_cast<size_t>(len / 2)));
  });
  inst.writeState("\"retryTimes\":0");
  inst.start();
  std::string id = add(srv.url("/early"), 1);
  auto v = waitStatus(id, "failed", 30s);
  EXPECT_EQ(v["err"], "连接提前结束");
  std::lock_guard lk(mu);
  // Exactly four fetches follow the probe. With retryTimes 0, these are the segment's own attempts
  // before the task fails.
  ASSERT_EQ(asked.size(), 4u);
  // Each attempt goes on from what the last one wrote, asking for the 64 KiB
  // before it again to see that the server still has the same bytes.
  int64_t done = 0;
  for (const auto& [from, sent] : asked) {
    // Worked trace: the first fetch starts at 0, and the range runs to 999999, so it sends 500000
    // bytes. The next starts at 500000 - 65536 = 434464, asks for 565536 bytes and gets 282768, so
    // done is 717232. The same rule applies to every later fetch.
    EXPECT_EQ(from, std::max<int64_t>(0, done - 65536));
    done = from + sent;
  }
  // What did arrive is kept, and a later resume continues from it.
  EXPECT_EQ(v["downloaded"], done);
}

TEST_F(HttpDownload, AnswersForAnotherRangeOrAnotherFileAreRefused) {
  std::string data = randomData(20000, 18);
  std::string changed = randomData(30000, 19);
  RawServer srv([&](const RawRequest& req, RawConn& c) {
    // The probe sees the 20000-byte file.
    if (req.rangeEnd == 0) return RawServer::serveRange(req, c, data);
    if (req.path == "/shifted") {
      // Bytes of the file's start, whatever was asked.
      RawRequest fromZero = req;
      fromZero.rangeStart = 0;
      // The answer is labelled as starting at byte 0, so it does not match the range that was
      // asked for.
      return RawServer::serveRange(fromZero, c, data);
    }
    // Every other range is served from a 30000-byte file, whose size differs from the 20000 the
    // probe reported.
    RawServer::serveRange(req, c, changed);  // the file changed after the probe
  });
  inst.writeState("\"retryTimes\":0");
  inst.start();
  std::string a = add(srv.url("/shifted"), 4);
  std::string b = add(srv.url("/changed"), 4);
  EXPECT_EQ(waitStatus(a, "failed", 30s)["err"], "服务器返回的数据范围与请求不符");
  // A size that changes between the probe and every range: each time the
  // task starts over for the new version, and gives up when it never holds.
  EXPECT_EQ(waitStatus(b, "failed", 30s)["err"], "服务器上的文件在下载过程中反复变化，无法下载到完整的同一版本");
  // The log names both the old and the new size.
  EXPECT_NE(readFile(inst.logFile()).find("task " + b + ": the file on the server changed (size 20000 -> 30000)"),
            std::string::npos);
}

TEST_F(HttpDownload, TransientServerErrorsAreRetriedWithinTheSegment) {
  std::string data = randomData(300000, 6);
  std::atomic<int> fetches{0};
  RawServer srv([&](const RawRequest& req, RawConn& c) {
    // The counter is atomic because connections run at once. The first three range fetches
    // (counter values 0, 1 and 2) get a 503, and later ones get data.
    if (req.rangeEnd != 0 && fetches++ < 3) {
      c.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    RawServer::serveRange(req, c, data);
  });
  inst.start();
  std::string id = add(srv.url("/flaky.bin"), 4);
  expectFile(waitStatus(id, "done", 30s), data);
}

TEST_F(HttpDownload, ABodyRunningPastItsRangeIsCutAtTheSegmentEnd) {
  std::string data = randomData(500000, 7);
  RawServer srv([&](const RawRequest& req, RawConn& c) {
    if (!req.hasRange || req.rangeEnd == 0) return RawServer::serveRange(req, c, data);
    // Everything from the start of the range to the end of the file.
    std::string body = data.substr(static_cast<size_t>(req.rangeStart));
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Range: bytes " + std::to_string(req.rangeStart) + "-" + std::to_string(data.size() - 1) + "/" +
           std::to_string(data.size()) + "\r\n\r\n" + body);
  });
  inst.start();
  std::string id = add(srv.url("/overrun.bin"), 8);
  auto v = waitStatus(id, "done");
  expectFile(v, data);
  EXPECT_EQ(v["percent"], 100.0);
}

TEST_F(HttpDownload, RedirectIsFollowed) {
  Nginx nginx;
  std::string data = randomData(70000, 8);
  // The file is served under target/, and the link reaches it through the /redir/ path.
  nginx.serve("target/r.bin", data);
  inst.start();
  std::string id = add(nginx.url("/redir/target/r.bin"), 4);
  expectFile(waitStatus(id, "done"), data);
}

TEST_F(HttpDownload, PauseKeepsProgressAndResumeContinues) {
  Nginx nginx;  // /slow/ sends 100 KiB/s per connection
  std::string data = randomData(1200000, 9);
  inst.start();
  std::string id = add(nginx.serve("slow/p.bin", data), 4);
  waitProgress(id, 200000);
  cmd("/api/pause", id);
  auto paused = waitStatus(id, "paused");
  // After 300 ms, two readings of the count must still agree, so nothing goes on downloading while
  // the task is paused.
  std::this_thread::sleep_for(300ms);
  auto later = inst.api().task(id);
  EXPECT_EQ(later["downloaded"], inst.api().task(id)["downloaded"]);
  // The partial file is kept while the task is paused.
  EXPECT_TRUE(fs::exists(later["path"].get<std::string>() + ".vtpart"));
  int64_t kept = later["downloaded"];
  EXPECT_GT(kept, 0);
  cmd("/api/resume", id);
  auto v = waitStatus(id, "done");
  expectFile(v, data);
  // The probe did not run again: the plan is the first one.
  EXPECT_EQ(stored(id)["segments"].size(), 4u);
}

TEST_F(HttpDownload, RapidPauseAndResumeNeverCorrupts) {
  Nginx nginx;
  std::string data = randomData(1500000, 10);
  inst.start();
  std::string id = add(nginx.serve("slow/rapid.bin", data), 8);
  waitProgress(id, 50000);
  // 25 pause and resume pairs. Every third pause waits 30 ms before the resume, and the gap after
  // each resume cycles through 0, 10, 20 and 30 ms.
  for (int i = 0; i < 25; ++i) {
    cmd("/api/pause", id);
    if (i % 3 == 0) std::this_thread::sleep_for(30ms);
    cmd("/api/resume", id);
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (i % 4)));
  }
  // A longer limit, since the 8 slow connections are restarted 25 times.
  auto v = waitStatus(id, "done", 90s);
  expectFile(v, data);
  EXPECT_EQ(v["downloaded"], data.size());
}

TEST_F(HttpDownload, KilledProcessResumesWithCorrectBytes) {
  Nginx nginx;
  std::string data = randomData(4000000, 11);
  inst.start();
  std::string id = add(nginx.serve("slow/kill.bin", data), 4);
  waitProgress(id, 300000);
  std::this_thread::sleep_for(2500ms);  // let the autosaver record some progress
  inst.stop(SIGKILL);
  // Read after the kill, so the sum of the done counts is what the autosaver had written, not the
  // progress held in memory.
  auto rec = stored(id);
  int64_t saved = 0;
  for (const auto& s : rec["segments"]) saved += s["done"].get<int64_t>();
  EXPECT_GT(saved, 0);
  inst.start();
  auto after = inst.api().task(id);
  // A task that was running at the kill comes back paused, with exactly the saved progress.
  EXPECT_EQ(after["status"], "paused");
  EXPECT_EQ(after["downloaded"], saved);
  cmd("/api/resume", id);
  expectFile(waitStatus(id, "done"), data);
}

TEST_F(HttpDownload, AVanishedPartialFileIsDownloadedAgain) {
  Nginx nginx;
  std::string data = randomData(900000, 12);
  inst.start();
  std::string id = add(nginx.serve("slow/gone.bin", data), 4);
  waitProgress(id, 100000);
  cmd("/api/pause", id);
  auto v = waitStatus(id, "paused");
  // The short wait lets the stopped connections finish with the partial file before it is removed;
  // the ASSERT shows the file was really there.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(fs::remove(v["path"].get<std::string>() + ".vtpart"));
  cmd("/api/resume", id);
  expectFile(waitStatus(id, "done"), data);
}

TEST_F(HttpDownload, TwoTasksWithTheSameNameNeverShareAPartialFile) {
  Nginx nginx;
  std::string data = randomData(800000, 13);
  inst.start();
  std::string link = nginx.serve("slow/same.bin", data);
  std::string a = add(link, 4);
  std::string b = add(link, 4);
  auto va = waitStatus(a, "done");
  auto vb = waitStatus(b, "done");
  // The second task gets " (1)" before the extension; a set is used because either task may get
  // either name.
  std::set<std::string> names = {va["filename"], vb["filename"]};
  EXPECT_EQ(names, (std::set<std::string>{"same.bin", "same (1).bin"}));
  expectFile(va, data);
  expectFile(vb, data);
}

TEST_F(HttpDownload, AnExistingFileIsNotReplaced) {
  Nginx nginx;
  std::string data = randomData(5000, 14);
  // Both "a.zip" and "a (1).zip" are taken, so the next free name is "a (2).zip", and the old file
  // keeps its contents.
  writeFile(inst.downloads() / "a.zip", "old");
  writeFile(inst.downloads() / "a (1).zip", "older");
  inst.start();
  std::string id = add(nginx.serve("a.zip", data), 2);
  auto v = waitStatus(id, "done");
  EXPECT_EQ(v["filename"], "a (2).zip");
  expectFile(v, data);
  EXPECT_EQ(readFile(inst.downloads() / "a.zip"), "old");
}

TEST_F(HttpDownload, RemovingARunningTaskStopsItAndDeletesThePartialFile) {
  Nginx nginx;
  std::string data = randomData(2000000, 15);
  inst.start();
  std::string id = add(nginx.serve("slow/rm.bin", data), 4);
  // The returned view gives the path, and the partial file's name is derived from it.
  auto v = waitProgress(id, 50000);
  std::string part = v["path"].get<std::string>() + ".vtpart";
  ASSERT_TRUE(fs::exists(part));
  cmd("/api/remove", id);
  // The task is gone from the API as soon as the remove call returns.
  EXPECT_TRUE(inst.api().task(id).is_null());
  EXPECT_FALSE(fs::exists(part));
  // The second check, 500 ms later, shows that no connection still running has created the partial
  // file again, and that no finished file appeared either.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(v["path"].get<std::string>()));
}

// A server whose answers for /gate/N wait until the test opens gate N.
class Gates {
 public:
  // Records the gate and wakes every waiting handler, so any number of requests for one gate are
  // released together.
  void open(int n) {
    std::lock_guard lk(mu_);
    open_.insert(n);
    cv_.notify_all();
  }
  void await(int n) {
    std::unique_lock lk(mu_);
    // Waits at most 60 s and then goes on even if the gate was never opened, so a handler cannot
    // block forever.
    cv_.wait_for(lk, 60s, [&] { return open_.count(n) > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;
};

TEST_F(HttpDownload, PriorityOrderAndConcurrencyLimitAcrossTaskEnds) {
  Gates gates;
  std::string data = "gated";
  RawServer srv([&](const RawRequest& req, RawConn& c) {
    // Only the files themselves: no checksum is published beside them.
    const std::string n = req.path.rfind("/gate/", 0) == 0 ? req.path.substr(6) : "";
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) {
      c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    gates.await(std::stoi(n));
    RawServer::serveRange(req, c, data);
  });
  std::string tasks = "[";
  // Tasks 1 to 5 get priorities 0, 1, 0, 1 and -1. All start paused, with one connection and an
  // unknown size.
  const int prios[] = {0, 1, 0, 1, -1};
  for (int i = 1; i <= 5; ++i) {
    if (i > 1) tasks += ",";
    // Each id is eleven zeros and one digit, so it is 12 characters long.
    tasks += R"({"id":"00000000000)" + std::to_string(i) + R"(","url":")" + srv.url("/gate/" + std::to_string(i)) +
             R"(","filename":"g)" + std::to_string(i) + R"(","dir":")" + inst.downloads().string() +
             R"(","total":-1,"conns":1,"status":"paused","priority":)" + std::to_string(prios[i - 1]) + "}";
  }
  tasks += "]";
  inst.writeState("\"maxConcurrent\":2", tasks);
  inst.start();
  auto statuses = [&] {
    std::string s;
    const json st = inst.api().status();
    for (const auto& t : st["tasks"]) {
      std::string v = t["status"];
      // Each status is reduced to its first letter, but done becomes 'D' so that it stays distinct
      // from another status that starts with 'd'.
      s += v == "done" ? 'D' : v[0];
    }
    return s;
  };
  EXPECT_EQ(inst.api().post("/api/startall").status, 200);
  // With a limit of two, the priority-1 tasks 2 and 4 run first, and the other three wait.
  EXPECT_EQ(statuses(), "qdqdq");
  gates.open(2);
  // Task 2 finishes, and task 1 (priority 0, ahead of task 3) takes the free place.
  EXPECT_TRUE(waitUntil([&] { return statuses() == "dDqdq"; })) << statuses();
  gates.open(4);
  // Task 4 finishes and task 3 starts; task 5, with priority -1, still waits.
  EXPECT_TRUE(waitUntil([&] { return statuses() == "dDdDq"; })) << statuses();
  gates.open(1);
  // Task 1 finishes, and only then does task 5 start.
  EXPECT_TRUE(waitUntil([&] { return statuses() == "DDdDd"; })) << statuses();
  gates.open(3);
  gates.open(5);
  EXPECT_TRUE(waitUntil([&] { return statuses() == "DDDDD"; })) << statuses();
}

TEST_F(HttpDownload, SpeedLimitHoldsTheRateDown) {
  Nginx nginx;
  std::string data = randomData(1024 * 1024, 16);
  inst.writeState("\"speedLimitKB\":256");
  inst.start();
  // The clock starts before the add, so the measured time includes the probe and the whole
  // transfer.
  auto t0 = std::chrono::steady_clock::now();
  std::string id = add(nginx.serve("limited.bin", data), 4);
  expectFile(waitStatus(id, "done"), data);
  // 1 MiB at 256 KiB/s from an empty bucket cannot take less than 3 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(HttpDownload, ProxyModes) {
  std::string data = randomData(250000, 17);
  RawServer origin([&](const RawRequest& req, RawConn& c) { RawServer::serveRange(req, c, data); });
  TestProxy httpProxy(TestProxy::Kind::Http);
  TestProxy socks(TestProxy::Kind::Socks5);
  // A host name that resolves nowhere: only a proxy can reach it.
  const std::string link = "http://origin.invalid:" + std::to_string(origin.port()) + "/p.bin";
  const std::string envProxy = "http://127.0.0.1:" + std::to_string(httpProxy.port());
  struct Case {
    std::string settings;
    std::string envHttpProxy;
    bool viaHttp, viaSocks;
  };
  // Manual HTTP uses the HTTP proxy. Manual SOCKS5 uses SOCKS even though HTTP_PROXY is set.
  // "system" follows HTTP_PROXY, while "none" ignores it and fails on the unresolvable name. A
  // manual proxy with port 0 uses no proxy and fails the same way.
  const Case cases[] = {
      {"\"proxyMode\":\"manual\",\"proxyType\":\"http\",\"proxyAddr\":\"127.0.0.1\",\"proxyPort\":" +
           std::to_string(httpProxy.port()),
       "", true, false},
      {"\"proxyMode\":\"manual\",\"proxyType\":\"socks5\",\"proxyAddr\":\"127.0.0.1\",\"proxyPort\":" +
           std::to_string(socks.port()),
       envProxy, false, true},
      {"\"proxyMode\":\"system\"", envProxy, true, false},
      {"\"proxyMode\":\"none\"", envProxy, false, false},
      {"\"proxyMode\":\"manual\",\"proxyAddr\":\"127.0.0.1\",\"proxyPort\":0", envProxy, false, false},
  };
  for (const auto& c : cases) {
    Instance run;
    run.writeState("\"retryTimes\":0," + c.settings);
    // Set in every case, to an empty value in the first one.
    run.env()["HTTP_PROXY"] = c.envHttpProxy;
    run.start();
    // Counts taken before each run, so each case is judged only on the connections it made itself.
    int httpBefore = httpProxy.connections(), socksBefore = socks.connections();
    json body = {{"urls", link}, {"conns", 2}};
    ASSERT_EQ(run.api().postJSON("/api/add", body).json()["added"], 1);
    std::string id = run.api().status()["tasks"][0]["id"];
    json v;
    // The result of waitUntil is ignored; a timeout shows up in the status checks that follow.
    waitUntil([&] {
      v = run.api().task(id);
      return v["status"] == "done" || v["status"] == "failed";
    });
    if (c.viaHttp || c.viaSocks) {
      ASSERT_EQ(v["status"], "done") << c.settings << " " << v.dump();
      EXPECT_EQ(sha256File(v["path"].get<std::string>()), sha256Of(data));
    } else {
      EXPECT_EQ(v["status"], "failed") << c.settings;
    }
    EXPECT_EQ(httpProxy.connections() > httpBefore, c.viaHttp) << c.settings;
    EXPECT_EQ(socks.connections() > socksBefore, c.viaSocks) << c.settings;
    run.stop();
  }
  // Across all cases, the proxies only ever saw the host name, never an address, so the name was
  // resolved at the proxy.
  EXPECT_EQ(httpProxy.hostsSeen(), std::set<std::string>{"origin.invalid"});
  EXPECT_EQ(socks.hostsSeen(), std::set<std::string>{"origin.invalid"});
}

TEST_F(HttpDownload, GitHubLinksGoThroughTheMirrorWhenAccelerated) {
  TestProxy proxy(TestProxy::Kind::Http);
  // GitHub acceleration is on, and all traffic goes through a test HTTP proxy that records the
  // host of each request.
  inst.writeState("\"retryTimes\":0,\"ghAccel\":true,\"proxyMode\":\"manual\",\"proxyAddr\":\"127.0.0.1\",\"proxyPort\":" +
                  std::to_string(proxy.port()));
  inst.start();
  const std::string link = "http://release-assets.githubusercontent.com:80/o/r/a.zip";
  std::string id = add(link, 1);
  auto v = waitStatus(id, "failed", 30s);
  // The task still shows the original link, marks itself as accelerated, and the proxy saw only
  // the mirror's host, never the GitHub asset host.
  EXPECT_EQ(v["url"], link);
  EXPECT_EQ(v["accel"], true);
  EXPECT_EQ(proxy.hostsSeen(), std::set<std::string>{"ghfast.top"});
}
