// One slow connection must not hold a download back: finished connections take
// over halves of what is left, and a connection that stays far slower than the
// others is stopped so a new one fetches its bytes. The real binary against a
// loopback server whose first connection for the file's middle crawls while
// every other one, later ones for the same bytes included, goes fast.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "support/process.h"
#include "support/raw_server.h"

using namespace bdxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Answers a range request with 206 and the bytes in pieces every 20 ms at
// `rate` bytes a second; `close` says the connection ends after it. False
// once the peer is gone.
bool sendRangePaced(RawConn& c, const std::string& data, const RawRequest& req, int64_t rate, bool close) {
  const auto size = static_cast<int64_t>(data.size());
  const int64_t s = req.rangeStart;
  const int64_t e = req.rangeEnd < 0 || req.rangeEnd >= size ? size - 1 : req.rangeEnd;
  if (!c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(e - s + 1) +
              "\r\nContent-Range: bytes " + std::to_string(s) + "-" + std::to_string(e) + "/" +
              std::to_string(size) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n"))
    return false;
  const auto piece = static_cast<size_t>(std::max<int64_t>(1, rate / 50));
  for (int64_t off = s; off <= e;) {
    const size_t n = std::min<size_t>(piece, static_cast<size_t>(e + 1 - off));
    if (!c.send(data.substr(static_cast<size_t>(off), n))) return false;
    off += static_cast<int64_t>(n);
    if (off <= e) std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Serves `data` with ranges; the connection that first asks for the range
// starting at `slowFrom` sends `slowRate` bytes a second, all others `fastRate`.
class PathServer {
 public:
  PathServer(std::string data, int64_t slowFrom, int64_t slowRate, int64_t fastRate)
      : data_(std::move(data)),
        slowFrom_(slowFrom),
        srv_([this, slowRate, fastRate](const RawRequest& req, RawConn& c) {
          bool slow = false;
          {
            std::lock_guard lk(mu_);
            if (req.hasRange) starts_.push_back(req.rangeStart);
            if (req.hasRange && req.rangeStart == slowFrom_ && !slowTaken_) slow = slowTaken_ = true;
            if (slowHalf_ && req.hasRange && req.rangeStart >= slowFrom_) slow = true;
          }
          serve(req, c, slow ? slowRate : fastRate, slow);
        }) {}

  std::string url(const std::string& path) const { return srv_.url(path); }
  // While set, every connection for bytes from `slowFrom` on is slow: the
  // split plan then lasts as long as the test needs it.
  void setSlowHalf(bool on) { slowHalf_ = on; }
  // Range starts asked for, in order.
  std::vector<int64_t> starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }
  // Whether the slow connection was given up before it sent all it was asked.
  bool slowAbandoned() {
    std::lock_guard lk(mu_);
    return slowAbandoned_;
  }

 private:
  void serve(const RawRequest& req, RawConn& c, int64_t rate, bool slow) {
    if (!req.hasRange) return RawServer::serveRange(req, c, data_);
    if (!sendRangePaced(c, data_, req, rate, true) && slow) {
      std::lock_guard lk(mu_);
      slowAbandoned_ = true;
    }
  }

  const std::string data_;
  const int64_t slowFrom_;
  std::mutex mu_;
  std::vector<int64_t> starts_;
  bool slowTaken_ = false;
  bool slowAbandoned_ = false;
  std::atomic<bool> slowHalf_{false};
  RawServer srv_;  // last: its threads end before the members they use
};

class SegmentSplit : public ::testing::Test {
 protected:
  Instance inst;

  std::string add(const std::string& link, int conns) {
    auto r = inst.api().postJSON("/api/add", {{"urls", link}, {"conns", conns}});
    EXPECT_EQ(r.json()["added"], 1) << r.body;
    return inst.api().status()["tasks"][0]["id"];
  }

  json waitStatus(const std::string& id, const std::string& status, std::chrono::milliseconds limit = 60s) {
    json last;
    EXPECT_TRUE(inst.api().waitTaskStatus(id, status, limit, &last)) << "task never became " << status << ": " << last.dump();
    return last;
  }

  json stored(const std::string& id) {
    try {
      auto st = json::parse(readFile(inst.stateFile()));
      for (const auto& t : st["tasks"])
        if (t["id"] == id) return t;
    } catch (...) {
    }
    return nullptr;
  }
};

// The segments of a record cover the file in order, without gaps, and count
// no more than each holds; their Done counts add up to `downloaded`.
void expectSoundPlan(const json& rec, int64_t size) {
  int64_t next = 0, done = 0;
  for (const auto& s : rec["segments"]) {
    EXPECT_EQ(s["start"], next) << rec.dump();
    const int64_t len = s["end"].get<int64_t>() - s["start"].get<int64_t>() + 1;
    EXPECT_GE(s["done"].get<int64_t>(), 0);
    EXPECT_LE(s["done"].get<int64_t>(), len);
    done += s["done"].get<int64_t>();
    next = s["end"].get<int64_t>() + 1;
  }
  EXPECT_EQ(next, size);
}

int64_t doneOf(const json& rec) {
  int64_t done = 0;
  for (const auto& s : rec["segments"]) done += s["done"].get<int64_t>();
  return done;
}

}  // namespace

TEST_F(SegmentSplit, ASlowPathDoesNotHoldTheDownloadBack) {
  const int64_t size = 8 * 1024 * 1024;
  const std::string data = randomData(static_cast<size_t>(size), 41);
  // 4 connections: the third segment starts in the middle and crawls at 10 KB/s.
  PathServer srv(data, size / 2, 10 * 1000, 4 * 1000 * 1000);
  inst.start();
  const std::string id = add(srv.url("/slowpath.bin"), 4);
  auto v = waitStatus(id, "done", 60s);
  ASSERT_TRUE(v.contains("path"));
  EXPECT_EQ(sha256File(v["path"].get<std::string>()), sha256Of(data));
  EXPECT_EQ(v["downloaded"], size);
  // At 10 KB/s the slow range alone would take minutes; other connections
  // fetched parts of it, and the slow one was let go.
  EXPECT_TRUE(srv.slowAbandoned());
  int inside = 0;
  for (int64_t s : srv.starts())
    if (s > size / 2 && s < size / 2 + size / 4) ++inside;
  EXPECT_GE(inside, 1);
  expectSoundPlan(stored(id), size);
  // Never more connections than the task may use.
  EXPECT_LE(stored(id)["segments"].size(), 256u);
}

// A pause or a kill while the plan is split finer than the connections keeps
// the finer plan: the current reader loads it as it is, with its progress, and
// the resumed task finishes with the right bytes.
TEST_F(SegmentSplit, PauseOrKillDuringASplitKeepsTheFinerPlan) {
  const int64_t size = 8 * 1024 * 1024;
  const std::string data = randomData(static_cast<size_t>(size), 42);
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "kill" : "pause");
    Instance run;
    PathServer srv(data, size / 2, 20 * 1000, 4 * 1000 * 1000);
    srv.setSlowHalf(true);
    run.start();
    auto r = run.api().postJSON("/api/add", {{"urls", srv.url("/split.bin")}, {"conns", 4}});
    ASSERT_EQ(r.json()["added"], 1);
    const std::string id = run.api().status()["tasks"][0]["id"];
    auto record = [&]() -> json {
      try {
        const json st = json::parse(readFile(run.stateFile()));
        for (const auto& t : st["tasks"])
          if (t["id"] == id) return t;
      } catch (...) {
      }
      return nullptr;
    };
    json rec;
    ASSERT_TRUE(waitUntil(
        [&] {
          rec = record();
          return !rec.is_null() && rec["segments"].is_array() && rec["segments"].size() > 4 &&
                 doneOf(rec) < size;
        },
        40s))
        << "no split seen: " << rec.dump();
    int64_t kept;
    size_t segs;
    if (kill) {
      run.stop(SIGKILL);
      rec = record();
      kept = doneOf(rec);
      segs = rec["segments"].size();
    } else {
      EXPECT_EQ(run.api().postJSON("/api/pause", {{"id", id}}).status, 200);
      ASSERT_TRUE(waitUntil([&] { return run.api().task(id)["status"] == "paused"; }));
      std::this_thread::sleep_for(300ms);
      kept = run.api().task(id)["downloaded"];
      run.stop();
      rec = record();
      EXPECT_EQ(doneOf(rec), kept);
      segs = rec["segments"].size();
    }
    expectSoundPlan(rec, size);
    EXPECT_GT(segs, 4u);
    EXPECT_LT(kept, size);
    srv.setSlowHalf(false);

    run.start();
    auto after = run.api().task(id);
    EXPECT_EQ(after["status"], "paused");
    EXPECT_EQ(after["downloaded"], kept);
    EXPECT_EQ(record()["segments"].size(), segs);  // loaded as it was, not planned anew
    EXPECT_EQ(run.api().postJSON("/api/resume", {{"id", id}}).status, 200);
    json v;
    ASSERT_TRUE(waitUntil(
        [&] {
          v = run.api().task(id);
          return v["status"] == "done" || v["status"] == "failed";
        },
        60s));
    ASSERT_EQ(v["status"], "done") << v.dump();
    EXPECT_EQ(sha256File(v["path"].get<std::string>()), sha256Of(data));
    expectSoundPlan(record(), size);
    run.stop();
  }
}

// A server that takes longer than a lane's first judgement to send its first
// byte (a slow origin behind a CDN) for every request of the file's tail. A
// connection that has not received anything yet has no speed to judge: were it
// stopped as lagging, each new connection for the tail would be stopped
// before its first byte, and the task would stay "downloading" forever.
TEST_F(SegmentSplit, ASlowFirstByteIsNotMistakenForASlowPath) {
  const int64_t size = 1024 * 1024;
  const std::string data = randomData(static_cast<size_t>(size), 43);
  std::atomic<int> tailRequests{0};
  RawServer srv([&](const RawRequest& req, RawConn& c) {
    if (req.hasRange && req.rangeStart >= size * 3 / 4) {
      ++tailRequests;
      std::this_thread::sleep_for(1500ms);
    }
    RawServer::serveRange(req, c, data);
  });
  inst.start();
  // 4 connections: three fast segments end at once, and their connections
  // find nothing large enough to take over; the fourth waits for its first byte.
  const std::string id = add(srv.url("/slowstart.bin"), 4);
  auto v = waitStatus(id, "done", 30s);
  ASSERT_TRUE(v.contains("path")) << v.dump();
  EXPECT_EQ(sha256File(v["path"].get<std::string>()), sha256Of(data));
  EXPECT_LE(tailRequests.load(), 2) << "the tail's connection was stopped before its first byte";
}

// A connection whose request ended as the server sent it stays open for the
// connection's next piece of work. Dropping it would cost a new handshake for
// every stolen share, and where speed belongs to the path it throws a fast
// path away for one of unknown speed. A keep-alive server whose connections
// each go at a speed of their own (eight speeds, 200 KB/s apart), so
// segments end one after another and each finished connection goes on to
// take a share of a slower one's remainder.
TEST_F(SegmentSplit, FinishedRequestsKeepTheirConnections) {
  const int64_t size = 8 * 1024 * 1024;
  const std::string data = randomData(static_cast<size_t>(size), 44);
  std::atomic<int> connections{0}, requests{0}, reused{0};
  LoopbackListener srv([&](int fd) {
    const int64_t rate = 200 * 1000 * (1 + connections++ % 8);
    for (int served = 0;; ++served) {
      RawRequest req;
      if (!readRequestHead(fd, req) || !req.hasRange) return;
      ++requests;
      if (served > 0) ++reused;
      RawConn c(fd);
      if (!sendRangePaced(c, data, req, rate, false)) return;
    }
  });
  // Declared after the server: the program and its idle connections end first.
  Instance run;
  // Counted here are the segments' connections only, not the look for a
  // published checksum once the file is done.
  run.writeState("\"checkPublished\":false");
  run.start();
  auto r = run.api().postJSON(
      "/api/add", {{"urls", "http://127.0.0.1:" + std::to_string(srv.port()) + "/keepalive.bin"}, {"conns", 8}});
  ASSERT_EQ(r.json()["added"], 1) << r.body;
  const std::string id = run.api().status()["tasks"][0]["id"];
  json v;
  ASSERT_TRUE(run.api().waitTaskStatus(id, "done", 60s, &v)) << v.dump();
  EXPECT_EQ(sha256File(v["path"].get<std::string>()), sha256Of(data));
  // A share taken after a finished segment goes out on the connection that
  // finished it: beyond the probe's and one per connection, new connections
  // come only from requests stopped short. (Closing each finished one instead
  // opened about as many connections as there were requests.)
  EXPECT_GE(reused.load(), 2) << connections.load() << " connections for " << requests.load() << " requests";
  EXPECT_LE(connections.load(), 11) << "for " << requests.load() << " requests";
}
