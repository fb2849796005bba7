// The properties of a torrent task and the user's choices for it: files with
// their priorities, peers, trackers, pieces, the order of pieces, extra trackers.
#include <algorithm>
#include <filesystem>

#include "api/api.h"
#include "api/handlers.h"
#include "base/strutil.h"
#include "platform/platform.h"

namespace bdx {

namespace {

// One priority per file, in the torrent's order: a list of numbers, or for a
// torrent of many files the compact form, a text of one digit per file
// ("0112"), which a body of a few hundred kilobytes holds for 100,000 files.
struct filesReq {
  std::string id;
  std::vector<int> priorities;
  // Tells a missing "priorities" key apart from an empty list, so the handler can answer that the
  // key is absent.
  bool given = false;
  // Out-of-range values do not fail the read. They set this flag, so the handler answers with the
  // allowed values rather than "bad json".
  bool bad = false;
  void read(FieldReader& r) {
    r.str("id", id);
    if (const json* v = r.sub("priorities")) {
      given = true;
      if (v->is_string()) {
        for (char c : v->get_ref<const std::string&>()) {
          // Any non-digit fails the field. Digits 3 to 9 are kept but flagged: "0132" gives 0, 1,
          // 3, 2 with bad set.
          if (c < '0' || c > '9') return r.fail("priorities");
          if (c > '2') bad = true;
          priorities.push_back(c - '0');
        }
        return;
      }
      if (!v->is_array()) return r.fail("priorities");
      for (const auto& e : *v) {
        if (!e.is_number_integer()) return r.fail("priorities");
        int64_t p = e.get<int64_t>();
        if (p < 0 || p > 2) bad = true;
        // Clamping keeps huge integers within int: 7 becomes 3 and -50 becomes -1, and bad is
        // already set for both.
        priorities.push_back(static_cast<int>(std::clamp<int64_t>(p, -1, 3)));
      }
    }
  }
};

struct sequentialReq {
  std::string id;
  bool on = false;
  void read(FieldReader& r) {
    r.str("id", id);
    r.boolean("on", on);
  }
};

struct trackersReq {
  std::string id;
  std::string urls;  // one a line
  void read(FieldReader& r) {
    r.str("id", id);
    r.str("urls", urls);
  }
};

// The torrent task the request names; answers itself when there is none.
template <class Req>
TaskPtr torrentTask(Manager& m, const httplib::Request& req, httplib::Response& res, Req& in) {
  // Checks in order: decode the body, find the task (taskOr404 answers 404), require a torrent
  // task, then require the torrent engine. Each failure writes its own 400 answer, so callers only
  // test for null.
  if (!readJSON(req, in)) {
    httpError(res, 400, "bad json");
    return nullptr;
  }
  auto t = taskOr404(m, in.id, res);
  if (!t) return nullptr;
  if (!t->snapshot().isBT()) {
    httpError(res, 400, "不是 BT 任务");
    return nullptr;
  }
  if (!m.torrents()) {
    httpError(res, 400, "BT 引擎不可用");
    return nullptr;
  }
  return t;
}

}  // namespace

void handleBTFiles(Manager& m, const httplib::Request& req, httplib::Response& res) {
  idReq in;
  auto t = torrentTask(m, req, res, in);
  if (!t) return;
  auto rows = m.torrents()->filesOf(t);
  if (!rows.ok()) return httpError(res, 400, *rows.err);
  ojson files = ojson::array();
  for (const auto& r : rows.value) {
    // For a file of size 0 or less, progress is 1.0 when done is 0 or more, and 0.0 otherwise. A
    // negative done gives 0.0. Otherwise progress is done / size: 250 of 1000 gives 0.25.
    double progress = r.size <= 0 ? (r.done >= 0 ? 1.0 : 0.0)
                      : r.done < 0 ? 0.0
                                   : static_cast<double>(r.done) / static_cast<double>(r.size);
    files.push_back(ojson{{"path", r.path},
                          {"size", r.size},
                          {"done", r.done},
                          {"progress", progress},
                          {"priority", r.priority}});
  }
  const taskData d = t->snapshot();
  // The room left where the files go, for the chooser's sum (-1: unknown).
  std::error_code ec;
  // The error_code overload does not throw, so a missing or unreadable folder yields freeBytes -1
  // instead.
  const auto space = std::filesystem::space(platform::pathFromUtf8(d.Dir), ec);
  const int64_t freeBytes = ec ? -1 : static_cast<int64_t>(space.available);
  writeJSON(res, ojson{{"ok", true}, {"files", files}, {"pickFiles", d.PickFiles}, {"folder", d.Dir}, {"freeBytes", freeBytes}});
}

void handleBTSetFiles(Manager& m, const httplib::Request& req, httplib::Response& res) {
  filesReq in;
  auto t = torrentTask(m, req, res, in);
  if (!t) return;
  // Answers a missing key first, then out-of-range values, and only then asks the engine, whose
  // error text is passed through as is.
  if (!in.given) return httpError(res, 400, "缺少 priorities");
  if (in.bad) return httpError(res, 400, "优先级只能是 0（不下载）、1（普通）或 2（高）");
  if (auto e = m.torrents()->chooseFiles(t, in.priorities)) return httpError(res, 400, *e);
  writeJSON(res, ojson{{"ok", true}});
}

void handleBTPeers(Manager& m, const httplib::Request& req, httplib::Response& res) {
  idReq in;
  auto t = torrentTask(m, req, res, in);
  if (!t) return;
  ojson peers = ojson::array();
  for (const auto& p : m.torrents()->peersOf(t))
    peers.push_back(ojson{{"address", p.address},
                          {"client", p.client},
                          {"progress", p.progress},
                          {"downSpeed", p.downSpeed},
                          {"upSpeed", p.upSpeed},
                          {"flags", p.flags}});
  writeJSON(res, ojson{{"ok", true}, {"peers", peers}});
}

void handleBTTrackers(Manager& m, const httplib::Request& req, httplib::Response& res) {
  idReq in;
  auto t = torrentTask(m, req, res, in);
  if (!t) return;
  ojson list = ojson::array();
  for (const auto& r : m.torrents()->trackersOf(t))
    list.push_back(ojson{{"url", r.url},
                         {"tier", r.tier},
                         {"state", r.state},
                         {"message", r.message},
                         {"peers", r.peers}});
  writeJSON(res, ojson{{"ok", true}, {"trackers", list}});
}

void handleBTInfo(Manager& m, const httplib::Request& req, httplib::Response& res) {
  idReq in;
  auto t = torrentTask(m, req, res, in);
  if (!t) return;
  TorrentPieces p = m.torrents()->piecesOf(t);
  const taskData d = t->snapshot();
  // Counts the '1' characters in the piece text p.have.
  int64_t have = static_cast<int64_t>(std::count(p.have.begin(), p.have.end(), '1'));
  // The share ratio on what the task downloaded: the wanted files.
  double ratio = d.Total > 0 ? static_cast<double>(d.Uploaded) / static_cast<double>(d.Total) : 0.0;
  writeJSON(res, ojson{{"ok", true},
                       {"live", p.live},
                       {"pieces", p.count},
                       {"pieceSize", p.size},
                       {"havePieces", have},
                       {"have", p.have},
                       {"availability", p.availability},
                       {"ratio", ratio},
                       {"uploaded", d.Uploaded},
                       {"seedingTime", p.seedingTime},
                       {"sequential", d.Sequential},
                       {"trackersExtra", d.Trackers}});
}

void handleBTSequential(Manager& m, const httplib::Request& req, httplib::Response& res) {
  sequentialReq in;
  auto t = torrentTask(m, req, res, in);
  if (!t) return;
  if (auto e = m.torrents()->setSequential(t, in.on)) return httpError(res, 400, *e);
  writeJSON(res, ojson{{"ok", true}});
}

void handleBTAddTrackers(Manager& m, const httplib::Request& req, httplib::Response& res) {
  trackersReq in;
  auto t = torrentTask(m, req, res, in);
  if (!t) return;
  std::vector<std::string> urls;
  // Each line is trimmed and blank lines are dropped: "a\n\n b \n" gives a and b.
  for (const auto& line : split(in.urls, '\n')) {
    std::string u = trim(line);
    if (!u.empty()) urls.push_back(u);
  }
  // Text that holds only blanks is refused here, before the engine is asked.
  if (urls.empty()) return httpError(res, 400, "先粘贴 Tracker 地址");
  auto r = m.torrents()->addTrackers(t, urls);
  if (!r.ok()) return httpError(res, 400, *r.err);
  // "added" is the value addTrackers returned, written as it is.
  writeJSON(res, ojson{{"added", r.value}, {"ok", true}});
}

}  // namespace bdx
