// The browser extension's hand-over of a download the browser has started.
// The browser's download keeps running meanwhile; see engine/takeover_desk.h.
//
//   /api/takeover        {"url", "context", "minSize", "until"}
//     Probes the link with the browser's session and answers only then:
//     {"state": "taken", "token", "filename", "size"} with a prepared task, or
//     {"state": "refused", "cause", "reason"}. `until` is the moment (Unix
//     milliseconds) after which the extension no longer waits: a probe still
//     running then is given up, and nothing is prepared.
//   /api/takeover/commit {"token", "until"}
//     Puts the prepared task into the list: {"ok": true, "id"}; 410 when the
//     token is unknown, used, expired, or `until` has passed (the extension
//     has given up and the browser keeps its download).
//   /api/takeover/drop   {"token"}
//     Forgets the token; a committed one's task is removed with its files
//     (the browser finished the download first). Always {"ok": true}.
#include <chrono>
#include <thread>

#include "api/api.h"
#include "api/context_reader.h"
#include "api/desktop_port.h"
#include "api/handlers.h"
#include "base/human_size.h"
#include "base/strutil.h"

namespace bdx {

namespace {

using SysClock = std::chrono::system_clock;

struct takeoverReq {
  std::string url;
  BrowserContext context;
  int64_t minSize = 0;
  int64_t until = 0;
  void read(FieldReader& r) {
    r.str("url", url);
    readBrowserContext(r, context);
    r.i64("minSize", minSize);
    r.i64("until", until);
  }
};

struct tokenReq {
  std::string token;
  int64_t until = 0;
  void read(FieldReader& r) {
    r.str("token", token);
    r.i64("until", until);
  }
};

// A caller without a deadline of its own (a script) gets this long; none gets
// more, since the program's stop waits for the requests it is serving.
constexpr std::chrono::milliseconds kDefaultWait{8000};
constexpr std::chrono::milliseconds kLongestWait{15000};

SysClock::time_point deadlineOf(int64_t untilMs) {
  const auto now = SysClock::now();
  if (untilMs <= 0) return now + kDefaultWait;
  const SysClock::time_point at{std::chrono::milliseconds(untilMs)};
  return std::min(at, now + kLongestWait);
}

void refuse(httplib::Response& res, const char* cause, const std::string& reason) {
  writeJSON(res, ojson{{"state", "refused"}, {"cause", cause}, {"reason", reason}});
}

}  // namespace

void handleTakeover(Manager& m, const httplib::Request& req, httplib::Response& res) {
  takeoverReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  const std::string link = trim(in.url);
  if (link.empty()) return httpError(res, 400, "no url");
  auto ctx = checkBrowserContext(std::move(in.context));
  if (!ctx.ok()) return httpError(res, 400, *ctx.err);
  const auto deadline = deadlineOf(in.until);
  if (SysClock::now() >= deadline) return refuse(res, "late", "Brindlex 未能及时回答");
  auto prepared = m.PrepareTakeover(link, ctx.value, deadline);
  // Past the deadline nobody waits for the answer: whatever it would be, the
  // browser keeps its download, so nothing may be kept for it here.
  if (SysClock::now() >= deadline) return refuse(res, "late", "Brindlex 未能及时回答");
  if (!prepared.ok()) {
    if (*prepared.err == kSessionExpired) return refuse(res, "session", "网站不接受转交给 Brindlex 的登录信息");
    return refuse(res, "probe", "Brindlex 无法获取这个文件：" + *prepared.err);
  }
  const taskData d = prepared.value->snapshot();
  if (in.minSize > 0 && d.Total > 0 && d.Total < in.minSize)
    return refuse(res, "small", "文件小于扩展设置的最小大小（" + humanSize(d.Total) + "）");
  const std::string token = m.takeovers().offer(prepared.value);
  if (token.empty()) return refuse(res, "busy", "等待接管的下载过多");
  writeJSON(res, ojson{{"state", "taken"}, {"token", token}, {"filename", d.Filename}, {"size", d.Total}});
}

void handleTakeoverCommit(Manager& m, const httplib::Request& req, httplib::Response& res) {
  tokenReq in;
  if (!readJSON(req, in)) return httpError(res, 400, "bad json");
  // The extension stops waiting at `until` and lets the browser keep the
  // download; a commit that arrives later must not start a second copy.
  if (in.until > 0 && SysClock::now() >= SysClock::time_point{std::chrono::milliseconds(in.until)}) {
    m.takeovers().drop(in.token);
    return httpError(res, 410, "接管已过期");
  }
  TaskPtr t = m.takeovers().commit(in.token);
  if (!t) return httpError(res, 410, "接管已过期");
  m.AdoptPrepared(t);
  if (desktopPort().show) std::thread([hook = desktopPort().show] { hook(); }).detach();
  writeJSON(res, ojson{{"id", t->snapshot().ID}, {"ok", true}});
}

void handleTakeoverDrop(Manager& m, const httplib::Request& req, httplib::Response& res) {
  tokenReq in;
  if (readJSON(req, in)) {
    auto dropped = m.takeovers().drop(in.token);
    if (!dropped.committedID.empty()) m.RemoveWithFiles(dropped.committedID);
  }
  writeJSON(res, ojson{{"ok", true}});
}

}  // namespace bdx
