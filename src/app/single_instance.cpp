#include "app/single_instance.h"

#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "api/api.h"
#include "api/process_values.h"
#include "platform/startup_log.h"
#include "base/strutil.h"
#include "desktop/desktop.h"
#include "platform/platform.h"

namespace bdx {

using namespace std::chrono_literals;

namespace {

struct LoopbackReply {
  long status = 0;
  std::string body;
};

// One request to the instance on 127.0.0.1:port. The time limit covers the
// whole exchange, so an instance that hangs or trickles its answer counts as
// absent instead of holding up this start. Never through a proxy: the target
// is this machine.
// With a body the request is a JSON POST, else a GET.
// Another user's program may hold the port: before a byte is sent, the
// connection's other end must belong to this user, else the request is
// dropped (and `foreign`, when given, is set).
std::optional<LoopbackReply> loopbackRequest(int port, const std::string& path, const std::string* body,
                                             std::chrono::milliseconds limit, bool* foreign = nullptr) {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* e = curl_easy_init();
  if (!e) return std::nullopt;
  LoopbackReply r;
  struct PeerGuard {
    curl_socket_t sock = CURL_SOCKET_BAD;
    bool foreign = false;
  } guard;
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &guard);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, +[](void* ud, curl_socket_t s, curlsocktype) -> int {
    static_cast<PeerGuard*>(ud)->sock = s;
    return CURL_SOCKOPT_OK;
  });
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &guard);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, +[](void* ud, char*, char*, int, int) -> int {
    auto* g = static_cast<PeerGuard*>(ud);
    // The listener's connections belong to the listener's owner.
    if (g->sock != CURL_SOCKET_BAD && platform::peerIsSameUser(static_cast<uintptr_t>(g->sock)))
      return CURL_PREREQFUNC_OK;
    g->foreign = true;
    return CURL_PREREQFUNC_ABORT;
  });
  const std::string url = strf("http://127.0.0.1:%d%s", port, path.c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_slist* headers = nullptr;
  if (body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // Send the body at once rather than waiting for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  }
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
    auto* out = static_cast<std::string*>(ud);
    // A status answer is a few megabytes at most; anything beyond is not ours.
    if (out->size() + sz * n > (64u << 20)) return 0;
    out->append(p, sz * n);
    return sz * n;
  });
  CURLcode rc = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  if (foreign) *foreign = guard.foreign;
  if (rc != CURLE_OK) return std::nullopt;
  return r;
}

}  // namespace

namespace {

std::optional<std::string> queryVersion(int port, bool* foreign) {
  auto res = loopbackRequest(port, "/api/status", nullptr, 800ms, foreign);
  if (!res || res->status != 200) return std::nullopt;
  json j = json::parse(res->body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("version");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  if (v.size() < 8 || !startsWith(v, "Brindlex")) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> runningVersion(int port) { return queryVersion(port, nullptr); }

void requestInstanceQuit(int port) {
  const std::string empty;
  loopbackRequest(port, "/api/quit", &empty, 2000ms);
}

void forwardToRunning(int port, const launchTarget& t) {
  std::string path, body;
  if (t.kind == "torrent") {
    auto bytes = readTorrentFile(t.value);
    if (!bytes) return;
    path = "/api/addtorrent";
    body = dumpJSON(json{{"data", base64Encode(*bytes)},
                         {"name", platform::pathToUtf8(platform::pathFromUtf8(t.value).filename())}});
  } else {
    path = "/api/add";
    body = dumpJSON(json{{"urls", t.value}});
  }
  loopbackRequest(port, path, &body, 3000ms);
}

bool postShowRequest(int port) {
  const std::string empty;
  auto res = loopbackRequest(port, "/api/show", &empty, 1500ms);
  return res && res->status == 200;
}

bool runSingleInstanceCheck(int port, const std::optional<launchTarget>& target) {
  bool foreign = false;
  auto running = queryVersion(port, &foreign);
  if (foreign) {
    // Nothing is handed to it; start-up then finds the port taken.
    slogf("single-instance: port %d is held by a program of another user; nothing is handed over", port);
    return true;
  }
  if (!running) return true;
  if (*running != kVersion) {
    // Another version (older or newer alike) gives way to this one.
    slogf("single-instance: running instance is %s, this is %s — requesting takeover", quote(*running).c_str(),
          quote(kVersion).c_str());
    requestInstanceQuit(port);
    for (int i = 0; i < 24; ++i) {
      if (!runningVersion(port)) break;
      std::this_thread::sleep_for(250ms);
    }
    if (!runningVersion(port)) {
      slogf("single-instance: takeover complete, this process becomes primary");
      return true;
    }
    slogf("single-instance: takeover failed (old instance still serving), handing over instead");
  }
  slogf("single-instance: another Brindlex already serves port %d, handing over and exiting", port);
  const auto raiseRunning = [port] { return postShowRequest(port); };
  if (target) {
    forwardToRunning(port, *target);
    afterTargetForwarded(raiseRunning);
  } else {
    surfaceRunningInstance(raiseRunning);
  }
  std::fflush(stdout);
  return false;
}

}  // namespace bdx
