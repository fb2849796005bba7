// The segmented HTTP transfer of one task: probe, plan, parallel segments
// written at their offsets into one partial file, and the move to the final name.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "engine/filename.h"
#include "http/http_client.h"
#include "http/limiter.h"
#include "engine/engine_events.h"
#include "engine/scheduler.h"
#include "engine/settings_box.h"
#include "engine/state_saver.h"
#include "engine/task_store.h"
#include "http/ftp_request.h"
#include "http/github.h"
#include "http/http_runner.h"
#include "http/netcfg.h"
#include "http/segment_plan.h"
#include "http/segment_scheduler.h"
#include "http/file_hasher.h"
#include "http/file_writer.h"
#include "http/digest_headers.h"
#include "http/validators.h"
#include "engine/checksum.h"
#include "platform/startup_log.h"
#include "http/net_errors.h"
#include "http/source_link.h"
#include "engine/own_files.h"
#include "base/strutil.h"
#include "base/url.h"
#include "base/waits.h"
#include "engine/browser_context.h"
#include "platform/platform.h"
#include "platform/self_connection.h"

namespace bdx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCancelled = "操作已取消";
// Inside a run only: an answer came from another version of the file than
// the one on disk, or the server answered If-Range with the whole file.
constexpr const char* kServerChanged = "服务器上的文件已变化";
constexpr const char* kIfRangeRefused = "服务器不按 If-Range 回应";
// What the task shows after it started again for a new version of its file.
constexpr const char* kChangedNotice = "服务器上的文件已更新，已重新开始下载";
// A file that changes again and again within one run is never whole.
constexpr int kMaxStartOvers = 3;
// A range that continues a segment starts this far before the resume point,
// and those bytes must equal the ones on disk. It is the only check where a
// server gives nothing to tell versions apart, and a second one where it
// does: a server may name the old version for a moment after the file
// changed (lighttpd's stat cache does, for up to a second).
constexpr int64_t kReReadBytes = 64 * 1024;
// How long a server whose validators missed a change gets before it is asked
// again from the first byte.
constexpr std::chrono::milliseconds kStaleServerWait{2000};
// A web page where a task expected its file, on a link that did not come from
// the browser: the same refusal without the browser's words.
constexpr const char* kPageNotFile = "服务器返回了网页而不是文件（可能需要登录）";

// The media type of a Content-Type value: lower case, without parameters.
std::string mediaType(const std::string& contentType) {
  return toLower(trim(contentType.substr(0, contentType.find(';'))));
}

bool isPageType(const std::string& type) { return type == "text/html" || type == "application/xhtml+xml"; }

bool hasPageExtension(const std::string& name) {
  const std::string n = toLower(name);
  for (const char* ext : {".htm", ".html", ".xhtml", ".shtml"})
    if (n.size() > std::char_traits<char>::length(ext) && n.ends_with(ext)) return true;
  return false;
}

// Whether an answer means the server no longer takes the browser's session:
// refused outright, or a web page (a login form) where the task expects a file.
bool sessionRefused(const taskData& d, const HttpResponse& resp, bool expectFile) {
  if (!d.fromBrowser()) return false;
  if (resp.status == 401 || resp.status == 403) return true;
  return expectFile && (resp.status == 200 || resp.status == 206) && isPageType(mediaType(resp.header("content-type")));
}

bool isFtpLink(const std::string& link) {
  auto u = parseURL(link);
  return u && isFtpScheme(u->scheme);
}

// Every FTP request after the first logs in anew (and over TLS makes two
// handshakes), and one that ends before the file does closes its control
// connection. So FTP splits a connection's remainder only where that saves
// whole seconds, and never into small pieces.
LanePolicy ftpLanePolicy() {
  LanePolicy p;
  p.minPiece = 4 << 20;
  p.minTimedPiece = 1 << 20;
  p.worthSplitting = 3.0;
  p.endgameSeconds = 3.0;
  return p;
}

}  // namespace

HttpGet HttpRunner::requestFor(const taskData& d) const {
  HttpGet req;
  req.url = linkFor(d.URL);
  req.userAgent = d.UserAgent.empty() ? userAgent() : d.UserAgent;
  req.referer = d.Referer;
  req.refererLink = d.URL;
  if (!d.Cookie.empty()) {
    // Bound to the host of the task's own link: a mirror or a redirect target
    // is another host and gets none of them.
    if (auto u = parseURL(d.URL)) {
      req.cookie = d.Cookie;
      req.cookieHost = u->hostname();
      req.cookieSecure = u->scheme == "https";
    }
  }
  return req;
}

HttpRunner::HttpRunner(const EngineParts& parts) : parts_(parts) {}

HttpRunner::~HttpRunner() = default;

void HttpRunner::settingsChanged(const Settings& s) {
  limiter_.SetRateKB(s.SpeedLimitKB);
  auto c = std::make_shared<const HttpClient>(proxyConfigOf(s));
  std::lock_guard lk(clientMu_);
  client_ = std::move(c);
}

std::shared_ptr<const HttpClient> HttpRunner::client() const {
  std::lock_guard lk(clientMu_);
  return client_;
}

std::string HttpRunner::linkFor(const std::string& link) const {
  return effectiveURL(link, parts_.settings.get().GHAccel);
}

std::string HttpRunner::userAgent() const { return userAgentOf(parts_.settings.get()); }

// Sets every segment back to its start: the bytes they count are not in the
// partial file. With `forget` the task also forgets the identity of the file it
// wrote, which is gone. Saves when anything changed.
void HttpRunner::restartSegments(const TaskPtr& t, bool forget) {
  bool changed = false;
  {
    std::lock_guard lk(t->mu);
    for (auto& s : t->data.Segments) {
      if (s.Done != 0) changed = true;
      s.Done = 0;
    }
    if (forget && !t->data.FileID.empty()) {
      t->data.FileID.clear();
      changed = true;
    }
  }
  if (changed) parts_.saver.save();
}

// Opens the partial file for this run and hands it to the task, so saves sync
// it. The task's own file, as it left it, is continued. One that is missing, of
// another size than planned, or not the file the task wrote means starting
// from zero; where something that is not the task's lies at the name (a file
// put there, a link), the task moves to a free name instead of touching it.
std::shared_ptr<platform::RandomAccessFile> HttpRunner::openPartialFile(const TaskPtr& t, std::string& err) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const taskData d = t->snapshot();
    const std::string part = joinPath(d.Dir, d.Filename) + kPartSuffix;
    auto f = std::make_shared<platform::RandomAccessFile>();
    if (ownPartialOf(d) == part) {
      std::string why;
      if (f->openExisting(part, why) && (d.FileID.empty() || platform::sameFileIdentity(d.FileID, f->identity(), true))) {
        const int64_t size = f->size();
        if (d.Total > 0 ? size != d.Total : size < segmentsDone(d)) restartSegments(t, false);
        bool recorded;
        {
          std::lock_guard lk(t->mu);
          recorded = t->data.FileID.empty();
          t->data.FileID = f->identity();
          t->part = f;
        }
        if (recorded) parts_.saver.save();
        return f;
      }
      f->close();
    }
    restartSegments(t, true);
    if (pathTaken(part)) {
      parts_.store.claimName(t, d.Filename, [](taskData& rec, const std::string& name) { rec.Filename = name; });
      continue;
    }
    bool exists = false;
    if (!f->create(part, err, &exists)) {
      if (exists) continue;  // something appeared at the name meanwhile
      return nullptr;
    }
    {
      std::lock_guard lk(t->mu);
      t->data.FileID = f->identity();
      t->part = f;
    }
    // The identity is on record before any byte of the file is counted.
    parts_.saver.save();
    return f;
  }
  err = "open " + t->partPath() + ": " + platform::errnoText(EEXIST);
  return nullptr;
}


// What the connections of one run share.
struct HttpRunner::RunState {
  explicit RunState(std::stop_token task) : follow(task, Forward{this}) {}
  struct Forward {
    RunState* self;
    void operator()() const noexcept { self->stop.request_stop(); }
  };
  // Ends every connection of the run: the task stops, or its file changed.
  std::stop_source stop;
  std::stop_callback<Forward> follow;
  platform::RandomAccessFile* file = nullptr;
  FileWriter* writer = nullptr;
  // The If-Range form the server honours, as far as this run has seen.
  std::atomic<int> ifRangeForm{static_cast<int>(IfRangeForm::ETag)};
  std::mutex mu;
  std::string changed;  // why the server's file is another version now; empty while it is not
  // The change showed only in the bytes: the server's validators still named
  // the version on disk.
  bool changedUnnamed = false;

  void markChanged(const std::string& why, bool unnamed = false) {
    {
      std::lock_guard lk(mu);
      if (changed.empty()) {
        changed = why;
        changedUnnamed = unnamed;
      }
    }
    stop.request_stop();
  }
  bool changedUnnoticed() {
    std::lock_guard lk(mu);
    return changedUnnamed;
  }
  std::string changedWhy() {
    std::lock_guard lk(mu);
    return changed;
  }
};

Error HttpRunner::probe(std::stop_token stop, const TaskPtr& t) {
  taskData d = t->snapshot();
  HttpGet req = requestFor(d);
  req.range = "0-0";
  auto client = this->client();
  int64_t seen = 0;
  HttpResult r = client->get(req, stop, [&](const HttpResponse&, const char*, size_t n) {
    seen += static_cast<int64_t>(n);
    return seen < 4096;
  });
  if (r.cancelled) return kCancelled;
  if (!r.error.empty()) return r.error;
  const HttpResponse& resp = r.response;

  std::string name = d.Filename;
  if (name.empty()) {
    if (auto cd = contentDispositionFilename(resp.header("content-disposition"))) name = sanitizeFilename(*cd);
  }
  // The name the browser chose knows what the server's link does not.
  if (name.empty()) name = d.BrowserFilename;
  if (name.empty()) name = filenameFromURL(d.URL);
  if (name.empty()) name = "download-" + d.ID;
  // The browser hands over files, not pages: a page for a file of another name
  // is the server asking for a login.
  if (sessionRefused(d, resp, !hasPageExtension(name))) return kSessionExpired;
  const std::string type = mediaType(resp.header("content-type"));

  int64_t size;
  bool rangeOK;
  if (resp.status == 200) {
    size = resp.contentLength;
    rangeOK = false;
  } else if (resp.status == 206) {
    size = contentRangeTotal(resp.header("content-range"));
    rangeOK = true;
  } else {
    return httpStatusText(resp.status, resp.statusLine);
  }
  const Validators version = validatorsOf(resp);
  const auto digest = serverDigestOf(resp, resp.status == 200);

  // The name must be free on disk as well as among the tasks: a file of the
  // user's under it would otherwise count as this task's until it finishes.
  // The plan made here is the task's plan: it counts as probed.
  parts_.store.claimName(t, name, [&](taskData& rec, const std::string& free) {
    rec.Filename = free;
    rec.RangeOK = rangeOK;
    rec.Total = size < 1 ? -1 : size;
    rec.Segments = planSegments(size, rangeOK, rec.Conns);
    rec.ProbeType = type;
    recordValidators(rec, version);
    rec.ServerDigest = digest ? checksumText(*digest) : "";
    rec.Probed = true;
  });
  return std::nullopt;
}

Result<int64_t> HttpRunner::remoteSize(std::stop_token stop, const taskData& task) {
  HttpGet req = requestFor(task);
  req.range = "0-0";
  int64_t seen = 0;
  HttpResult r = client()->get(req, stop, [&](const HttpResponse&, const char*, size_t n) {
    seen += static_cast<int64_t>(n);
    return seen < 4096;
  });
  if (r.cancelled) return {-1, kCancelled};
  if (!r.error.empty()) return {-1, r.error};
  const HttpResponse& resp = r.response;
  if (sessionRefused(task, resp, false)) return {-1, kSessionExpired};
  if (resp.status != 200 && resp.status != 206) return {-1, httpStatusText(resp.status, resp.statusLine)};
  int64_t remote = contentRangeTotal(resp.header("content-range"));
  if (remote < 0 && resp.status == 200) remote = resp.contentLength;
  return {remote, std::nullopt};
}

Result<bool> HttpRunner::fetchSegment(RunState& run, std::stop_token stop, const TaskPtr& t, Lane& lane,
                                      HttpConnection& conn, int ifRangeForm) {
  int64_t start, end, pos, total;
  bool rangeOK;
  taskData asked;  // the link and what the browser gave with it
  Validators version;
  {
    std::lock_guard lk(t->mu);
    const Segment* s = segmentAt(t->data.Segments, lane.start);
    if (!s) return {false, "分段计划已改变"};
    start = s->Start;
    end = s->End;
    pos = s->Start + s->Done;
    rangeOK = t->data.RangeOK;
    total = t->data.Total;
    asked.ID = t->data.ID;
    asked.URL = t->data.URL;
    asked.Cookie = t->data.Cookie;
    asked.Referer = t->data.Referer;
    asked.UserAgent = t->data.UserAgent;
    asked.BrowserFilename = t->data.BrowserFilename;
    asked.SourceURL = t->data.SourceURL;
    asked.ProbeType = t->data.ProbeType;
    asked.Probed = t->data.Probed;
    version = validatorsOf(t->data);
  }
  if (lane.reachedEnd()) return {true, std::nullopt};
  // The probe saw a file: a web page in its place is never written into it.
  const bool expectFile = asked.fromBrowser() ? !isPageType(asked.ProbeType)
                                              : !asked.ProbeType.empty() && !isPageType(asked.ProbeType);

  HttpGet req = requestFor(asked);
  // Bytes asked for again before the resume point, to tell whether the
  // server still has the version on disk.
  std::string onDisk;
  if (rangeOK) {
    req.ifRange = ifRangeValue(version, static_cast<IfRangeForm>(ifRangeForm));
    if (pos > start) {
      onDisk.resize(static_cast<size_t>(std::min(kReReadBytes, pos - start)));
      std::string err;
      const int64_t got = run.file->readAt(onDisk.data(), onDisk.size(), pos - static_cast<int64_t>(onDisk.size()), err);
      if (got != static_cast<int64_t>(onDisk.size())) onDisk.clear();  // nothing to compare with: continue as asked
    }
    const int64_t from = pos - static_cast<int64_t>(onDisk.size());
    req.range = end >= 0 ? strf("%lld-%lld", (long long)from, (long long)end) : strf("%lld-", (long long)from);
  }
  auto client = this->client();

  bool checked = false;
  Error failure;
  auto changed = [&](const std::string& why, bool unnamed = false) {
    run.markChanged(why, unnamed);
    failure = kServerChanged;
  };
  auto checkStatus = [&](const HttpResponse& resp) {
    checked = true;
    const bool good = resp.status == 200 || resp.status == 206;
    if (linkRefused(asked, resp, expectFile)) {
      failure = linkRefusal(asked.URL);
    } else if (sessionRefused(asked, resp, expectFile)) {
      failure = kSessionExpired;
    } else if (expectFile && good && isPageType(mediaType(resp.header("content-type")))) {
      failure = kPageNotFile;
    } else if (!rangeOK) {
      if (resp.status != 200) {
        failure = httpStatusText(resp.status, resp.statusLine);
        return;
      }
      // The whole file again, from its first byte: as long as this answer
      // says, which may differ from before (the file grew or shrank).
      const int64_t length = resp.contentLength;
      std::lock_guard lk(t->mu);
      Segment* s = segmentAt(t->data.Segments, lane.start);
      if (!s) {
        failure = "分段计划已改变";
        return;
      }
      t->data.Total = length > 0 ? length : -1;
      s->End = length > 0 ? length - 1 : -1;
      end = s->End;
      lane.restartAt(pos, end);
      recordValidators(t->data, validatorsOf(resp));
    } else if (!good) {
      failure = httpStatusText(resp.status, resp.statusLine, "，期望 206");
    } else if (const Comparison c = compareValidators(version, validatorsOf(resp)); c.is == Sameness::Changed) {
      changed(c.what);
    } else if (resp.status == 200) {
      // The whole file for a range: never written at the range's offset. A
      // server that has the same version and still sends it all honours
      // If-Range only in another form, or not at all.
      if (!req.ifRange.empty()) failure = kIfRangeRefused;
      else failure = "服务器不再支持分段下载（服务器返回 " + resp.statusLine + "，期望 206）";
    } else if (const int64_t now = contentRangeTotal(resp.header("content-range")); total > 0 && now >= 0 && now != total) {
      changed(strf("size %lld -> %lld", (long long)total, (long long)now));
    } else {
      failure = checkContentRange(resp.header("content-range"), pos - static_cast<int64_t>(onDisk.size()), total);
    }
  };
  SegmentWriter out(*run.writer, lane.start, pos, [this] { return limiter_.rate() > 0; });
  size_t compared = 0;
  HttpResult r = client->get(
      req, stop,
      [&](const HttpResponse& resp, const char* data, size_t n) {
        if (!checked) {
          checkStatus(resp);
          if (failure) return false;
        }
        if (compared < onDisk.size()) {
          const size_t k = std::min(n, onDisk.size() - compared);
          if (std::memcmp(data, onDisk.data() + compared, k) != 0) {
            changed(strf("bytes before offset %lld differ from the file on disk", (long long)pos), true);
            return false;
          }
          compared += k;
          data += k;
          n -= k;
          if (n == 0) return true;
        }
        // Never write past the lane's own end, whatever the server sends; a
        // split may have moved that end closer since the request went out.
        // Claimed only once it will be written: a lane that reached its end has
        // all its bytes in the writer.
        limiter_.Wait(static_cast<int64_t>(n), stop);
        if (stop.stop_requested()) return false;
        const size_t got = n;
        n = lane.claim(n);
        if (n == 0) {
          lane.markCut();
          return false;
        }
        // A request that ends where the lane ends finishes as the server sends
        // it, so its connection stays open for the next one; one whose lane a
        // split shortened is stopped at the new end, which closes the connection.
        const bool cut = n < got || (lane.reachedEnd() && (end < 0 || pos + static_cast<int64_t>(n) <= end));
        if (cut) lane.markCut();
        // Counted on arrival, before the writer batches it: the sampler's speed.
        t->received.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
        pos += static_cast<int64_t>(n);
        if (!out.add(data, n)) {
          failure = out.error();
          return false;
        }
        return !cut;
      },
      &conn);
  // What arrived is good data for its offsets, whatever ended the request.
  if (!out.flush() && !failure) failure = out.error();
  if (!checked && !r.cancelled && r.error.empty()) checkStatus(r.response);
  if (failure) return {false, failure};
  if (lane.reachedEnd()) return {true, std::nullopt};  // everything asked for arrived
  if (r.cancelled || stop.stop_requested()) return {false, kCancelled};
  if (r.truncated) return {false, "连接提前结束"};
  if (!r.error.empty()) return {false, r.error};
  if (compared < onDisk.size()) return {false, "连接提前结束"};
  if (end >= 0) return {false, "连接提前结束"};
  return {true, std::nullopt};
}

Error HttpRunner::downloadSegment(RunState& run, const TaskPtr& t, SegmentScheduler& sched, Lane& lane,
                                  HttpConnection& conn) {
  // Ends with the run, or when the scheduler hands this lane's bytes to
  // another connection.
  const std::stop_token stop = lane.token();
  Error last;
  int renewals = 0;
  for (int attempt = 0, free = 0; attempt < 4; ++attempt) {
    if (attempt > 0 && !sleepFor(stop, std::chrono::seconds(attempt))) return kCancelled;
    bool rangeOK;
    {
      std::lock_guard lk(t->mu);
      rangeOK = t->data.RangeOK;
    }
    // Without ranges the server sends the whole file from its first byte.
    if (!sched.prepareAttempt(lane, !rangeOK)) return Error("分段计划已改变");
    int form = run.ifRangeForm.load();
    auto r = fetchSegment(run, stop, t, lane, conn, form);
    if (r.ok() && r.value) return std::nullopt;
    if (stop.stop_requested()) return kCancelled;
    last = r.err;
    if (auto refused = refusedLinkOf(last)) {
      // The link expired: the link the browser started from may give a fresh one.
      last = sources_.renew(
          stop, t, *refused, *client(), [this](const taskData& d) { return requestFor(d); },
          [this] { parts_.saver.save(); });
      if (!last && ++renewals <= 8) {
        --attempt;
        continue;
      }
      return last ? last : Error(kLinkExpired);
    }
    // Asking again brings the same page: only the browser can log in again.
    if (last && needsTheBrowser(*last)) return last;
    // Another version of the file: the whole run starts over.
    if (last == kServerChanged) return last;
    if (last == kIfRangeRefused && free < 2) {
      // Asked again at once in the next weaker form than the one refused
      // (another connection may have moved on already); the comparison of
      // every answer's validators still tells another version.
      if (form < static_cast<int>(IfRangeForm::None)) run.ifRangeForm.compare_exchange_strong(form, form + 1);
      ++free;
      --attempt;
    }
  }
  if (last == kIfRangeRefused) return Error("服务器不再支持分段下载（服务器不按 If-Range 回应）");
  return last ? last : Error("分段下载失败");
}

void HttpRunner::startOver(const TaskPtr& t, const std::string& why) {
  std::string id;
  {
    std::lock_guard lk(t->mu);
    id = t->data.ID;
    t->data.Segments.clear();
    t->data.Total = -1;
    t->data.RangeOK = false;
    t->data.Probed = false;
    recordValidators(t->data, {});
    t->data.ServerDigest.clear();
    t->data.Check.clear();
    t->data.Notice = kChangedNotice;
  }
  slogf("task %s: the file on the server changed (%s); downloading it again from the start", id.c_str(), why.c_str());
  parts_.saver.save();
}

void HttpRunner::run(std::stop_token stop, const TaskPtr& t) {
  for (int startOvers = 0;; ++startOvers) {
    if (transfer(stop, t) != Transfer::ServerChanged) return;
    if (startOvers == kMaxStartOvers) {
      parts_.scheduler.fail(t, "服务器上的文件在下载过程中反复变化，无法下载到完整的同一版本");
      return;
    }
  }
}

HttpRunner::Transfer HttpRunner::transfer(std::stop_token stop, const TaskPtr& t) {
  bool probed;
  {
    std::lock_guard lk(t->mu);
    probed = t->data.Probed;
  }
  if (!probed) {
    Error e = probe(stop, t);
    if (e) {
      if (stop.stop_requested()) return Transfer::Stopped;
      if (*e == kSessionExpired) parts_.scheduler.fail(t, *e, false);
      else parts_.scheduler.fail(t, "探测失败: " + *e, !platform::isRefusedConnection(*e));
      return Transfer::Failed;
    }
    parts_.saver.save();
  }
  // Paused or removed while probing: create no partial file for it.
  if (stop.stop_requested()) return Transfer::Stopped;

  std::string err;
  auto f = openPartialFile(t, err);
  if (!f) {
    parts_.scheduler.fail(t, "无法创建文件: " + err);
    return Transfer::Failed;
  }
  // Every way out from here lets go of the file only after syncing it, so a
  // save that no longer sees it never counts bytes that are not on disk.
  struct Release {
    const TaskPtr& t;
    std::shared_ptr<platform::RandomAccessFile>& f;
    ~Release() {
      if (!f) return;
      f->sync();
      const std::string now = f->identity();
      std::lock_guard lk(t->mu);
      if (t->part == f) t->part.reset();
      // Where the file's identity carries its change time, this run's own
      // writes moved it on: it is recorded again after the last of them.
      if (!now.empty() && now != t->data.FileID && platform::sameFileIdentity(t->data.FileID, now, false)) {
        t->data.FileID = now;
        saver.markDirty();
      }
    }
    StateSaver& saver;
  } release{t, f, parts_.saver};

  int64_t total, conns;
  bool rangeOK;
  std::vector<platform::DigestAlgo> algos;  // digests known now, taken while the file is written
  {
    std::lock_guard lk(t->mu);
    total = t->data.Total;
    conns = t->data.Conns;
    rangeOK = t->data.RangeOK;
    for (const std::string* c : {&t->data.Checksum, &t->data.ServerDigest})
      if (auto sum = storedChecksum(*c); sum && std::find(algos.begin(), algos.end(), sum->algo) == algos.end())
        algos.push_back(sum->algo);
  }
  if (total > 0 && f->size() != total && !f->setLength(total, err)) {
    parts_.scheduler.fail(t, "预分配文件失败: " + err);
    return Transfer::Failed;
  }

  RunState runState(stop);
  runState.file = f.get();
  std::unique_ptr<FileHasher> hasher;
  // Digests taken as the file is written, where nothing is written twice: a
  // server without ranges sends the file again from its first byte with
  // every attempt, and its file is read once at the end instead.
  if (!algos.empty() && rangeOK) hasher = std::make_unique<FileHasher>(*f, algos);
  conns = std::clamp<int64_t>(conns, 1, kMaxConns);
  Error firstErr;
  {
    FileWriter writer(
        t, *f, [this] { parts_.saver.markDirty(); },
        hasher ? std::function<void(int64_t)>([h = hasher.get()](int64_t n) { h->advance(n); })
               : std::function<void(int64_t)>());
    runState.writer = &writer;
    SegmentScheduler sched(t, conns, rangeOK && total > 0, runState.stop.get_token(),
                           isFtpLink(t->snapshot().URL) ? ftpLanePolicy() : LanePolicy{});
    firstErr = runLanes(
        sched, runState.stop.get_token(),
        [&](const LanePtr& lane, HttpConnection& conn) { return downloadSegment(runState, t, sched, *lane, conn); },
        [this] { return limiter_.rate() > 0; });
    // All connections have ended here, each after writing what it received.
  }
  if (stop.stop_requested()) return Transfer::Stopped;
  if (const std::string why = runState.changedWhy(); !why.empty()) {
    startOver(t, why);
    // A server that still named the old version while sending new bytes keeps
    // its file's size and validators in a short-lived cache (lighttpd's stat
    // cache holds them for up to a second): asked again at once it would give
    // the new bytes with the old length, and the task would end short. Give
    // it a moment to see its own file.
    if (runState.changedUnnoticed() && !sleepFor(stop, kStaleServerWait)) return Transfer::Stopped;
    return Transfer::ServerChanged;
  }
  if (firstErr) {
    parts_.scheduler.fail(t, *firstErr, !needsTheBrowser(*firstErr) && !platform::isRefusedConnection(*firstErr));
    return Transfer::Failed;
  }
  // A server without ranges may have named another length this run.
  bool complete;
  int64_t written;
  {
    std::lock_guard lk(t->mu);
    total = t->data.Total;
    written = segmentsDone(t->data);
    complete = std::all_of(t->data.Segments.begin(), t->data.Segments.end(),
                           [](const Segment& s) { return s.complete(); });
  }
  if (total > 0 && !complete) {
    parts_.scheduler.fail(t, "分段下载失败");
    return Transfer::Failed;
  }
  // The file is exactly what the answers held: a size unknown, or smaller
  // than the plan the file was first made for.
  const int64_t length = total > 0 ? total : written;
  if (f->size() != length && !f->setLength(length, err)) {
    parts_.scheduler.fail(t, "预分配文件失败: " + err);
    return Transfer::Failed;
  }

  bool mismatch = false;
  if (Error bad = checkFinished(stop, t, *f, hasher.get(), algos, length, mismatch)) {
    if (stop.stop_requested()) return Transfer::Stopped;
    if (!mismatch) {
      parts_.scheduler.fail(t, *bad);
      return Transfer::Failed;
    }
    // Never under the final name; a new attempt fetches the file again from
    // its first byte, which the same bytes would not pass either.
    restartSegments(t, false);
    {
      std::lock_guard lk(t->mu);
      t->data.Probed = false;
    }
    parts_.scheduler.fail(t, *bad, false);
    return Transfer::Failed;
  }

  // Done means complete on disk: the data first, then the name, then the
  // folder entry that holds the name.
  const std::string part = t->partPath();
  if (!f->sync()) {
    parts_.scheduler.fail(t, "写入磁盘失败: " + part);
    return Transfer::Failed;
  }
  if (platform::fileIdentity(part) != f->identity()) {
    // Replaced or removed while the transfer ran: what lies at the name is not
    // what this task wrote, and what it wrote can no longer be reached.
    restartSegments(t, true);
    parts_.scheduler.fail(t, "临时文件在下载时被替换或删除，需要重新下载");
    return Transfer::Failed;
  }
  // Another task may finish under the same name at the same moment, so the
  // move never replaces a file: a taken name moves on to the next free one.
  std::string final = t->finalPath();
  for (;;) {
    if (pathTaken(final)) final = uniquePath(final);
    platform::RenameResult rr = platform::renameNoReplace(part, final, err);
    if (rr == platform::RenameResult::Ok) break;
    if (rr == platform::RenameResult::Failed) {
      parts_.scheduler.fail(t, "重命名失败: " + err);
      return Transfer::Failed;
    }
  }
  platform::syncDir(platform::pathToUtf8(platform::pathFromUtf8(final).parent_path()));
  {
    std::lock_guard lk(t->mu);
    t->data.Filename = platform::pathToUtf8(platform::pathFromUtf8(final).filename());
    // The file is complete and in place: that holds even if a pause raced the finish.
    t->data.Status = status::Done;
    t->data.Retries = 0;
    t->cancel.reset();
  }
  parts_.saver.save();
  parts_.events.taskCompleted(t);
  return Transfer::Done;
}

}  // namespace bdx
