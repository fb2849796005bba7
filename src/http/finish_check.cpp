// The check of a finished download against every digest there is for it,
// before it gets its final name.
#include <algorithm>

#include "base/strutil.h"
#include "base/url.h"
#include "engine/checksum.h"
#include "engine/filename.h"
#include "engine/settings_box.h"
#include "http/file_hasher.h"
#include "http/http_client.h"
#include "http/http_runner.h"
#include "http/published_checksum.h"
#include "platform/platform.h"

namespace bdx {

using platform::DigestAlgo;

struct HttpRunner::Published {
  Checksum sum;
  std::string file;  // "SHA256SUMS", "x.iso.sha256"
};

namespace {

// One digest the file must have, and whose it is, in the user's words.
struct Reference {
  Checksum sum;
  std::string label;  // "SHA-256 与服务器提供的", "与发布的 SHA256SUMS "
};

constexpr int kMaxPublishedRequests = 6;

}  // namespace

std::optional<HttpRunner::Published> HttpRunner::findPublished(std::stop_token stop, const taskData& d) {
  const auto link = parseURL(d.URL);
  if (!link) return std::nullopt;
  std::vector<std::string> names = {d.Filename};
  if (const std::string fromLink = filenameFromURL(d.URL); !fromLink.empty()) names.push_back(fromLink);
  int asked = 0;
  HttpConnection conn;  // one connection for all of them, where the server keeps it
  for (const PublishedCandidate& c : publishedCandidates(d.URL)) {
    if (asked++ == kMaxPublishedRequests || stop.stop_requested()) break;
    HttpGet req = requestFor(d);
    req.url = linkFor(c.url);
    const auto target = parseURL(req.url);
    std::string body;
    bool tooLarge = false;
    HttpResult r = client()->get(req, stop, [&](const HttpResponse& resp, const char* data, size_t n) {
      if (resp.status != 200) return false;
      if (body.size() + n > kPublishedMaxBytes) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    }, &conn);
    if (r.cancelled) return std::nullopt;
    if (!r.error.empty() || r.response.status != 200 || tooLarge) continue;
    // Only what the link's own server publishes counts: a redirect to
    // another host is not its word.
    const auto from = parseURL(r.response.url.empty() ? req.url : r.response.url);
    if (!from || !target || toLower(from->hostname()) != toLower(target->hostname())) continue;
    // A server's "not found" page is no checksum file.
    const std::string type = toLower(trim(r.response.header("content-type")));
    if (startsWith(type, "text/html")) continue;
    if (auto sum = publishedDigestFor(body, names, c)) return Published{*sum, c.file};
  }
  return std::nullopt;
}

Error HttpRunner::checkFinished(std::stop_token stop, const TaskPtr& t, platform::RandomAccessFile& f,
                                FileHasher* running, const std::vector<DigestAlgo>& runningAlgos, int64_t length,
                                bool& mismatch) {
  const taskData d = t->snapshot();
  std::vector<Reference> refs;
  if (auto c = storedChecksum(d.Checksum)) refs.push_back({*c, std::string(algoLabel(c->algo)) + " 与填写的校验值"});
  if (auto c = storedChecksum(d.ServerDigest)) refs.push_back({*c, std::string(algoLabel(c->algo)) + " 与服务器提供的"});
  std::string none = "未找到可核对的校验值";
  const auto link = parseURL(d.URL);
  const bool web = link && (link->scheme == "http" || link->scheme == "https");
  if (refs.empty() && web) {
    if (!parts_.settings.get().CheckPublished) {
      none = "未核对（没有可用的校验值，查找发布的校验值已关闭）";
    } else if (auto p = findPublished(stop, d)) {
      refs.push_back({p->sum, "与发布的 " + p->file + " "});
    }
  }
  if (stop.stop_requested()) return std::string("操作已取消");
  auto setCheck = [&](const std::string& text) {
    std::lock_guard lk(t->mu);
    t->data.Check = text;
  };
  if (refs.empty()) {
    setCheck(none);
    return std::nullopt;
  }

  std::vector<DigestAlgo> algos;
  for (const auto& r : refs)
    if (std::find(algos.begin(), algos.end(), r.sum.algo) == algos.end()) algos.push_back(r.sum.algo);
  std::vector<DigestAlgo> have = runningAlgos;
  Result<std::vector<std::string>> hex;
  const bool covered =
      running && std::all_of(algos.begin(), algos.end(),
                             [&](DigestAlgo a) { return std::find(have.begin(), have.end(), a) != have.end(); });
  if (covered) {
    hex = running->finish(length, stop);
  } else {
    // Found only now (a published one): the file is read once more.
    have = algos;
    FileHasher late(f, have);
    hex = late.finish(length, stop);
  }
  if (!hex.ok()) return "校验文件时读取失败: " + *hex.err;

  std::vector<std::string> passed;
  for (const auto& r : refs) {
    const size_t at = static_cast<size_t>(std::find(have.begin(), have.end(), r.sum.algo) - have.begin());
    const std::string& actual = hex.value[at];
    if (actual != r.sum.hex) {
      mismatch = true;
      setCheck(r.label + "不一致");
      return "文件校验失败：" + r.label + "不一致（期望 " + r.sum.hex + "，实际 " + actual + "）";
    }
    passed.push_back(r.label + "一致");
  }
  std::string text;
  for (const auto& p : passed) text += (text.empty() ? "" : "；") + p;
  setCheck(text);
  return std::nullopt;
}

}  // namespace bdx
