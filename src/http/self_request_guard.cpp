/*
 * Checks each connection of a libcurl handle, through two hooks installed on it: openSocket when a
 * socket is opened and beforeRequest before each request. Both pass the peer address to allowed(),
 * which judges the link's own host by name instead when a proxy carries the request. The first
 * check sets whether the transfer started on this machine, and later checks pass that on.
 * platform::connectionRefusal decides, and the last reason is kept in refusal_.
 */
#include "http/self_request_guard.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/self_connection.h"

namespace bdx {

namespace {

struct LinkHost {
  std::string host;
  int port = 0;
};

// The host and port of the link the handle is at now: after a redirect, the
// link it leads to. Read with libcurl's own parser, as libcurl reads it.
LinkHost currentLink(CURL* e) {
  LinkHost out;
  char* url = nullptr;
  // On any failure the host stays empty, and allowed() then judges the connected address.
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return out;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) out.host = host;
    // CURLU_DEFAULT_PORT gives the scheme's port when the link names none.
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) out.port = std::atoi(port);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

std::string addressText(const struct curl_sockaddr* a, int& port) {
  // An address that is neither IPv4 nor IPv6 yields an empty string and leaves the port as the
  // caller set it.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (a->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  return buf;
}

}  // namespace

// A known redirectedFromLocal means the chain's first link was judged already, so that check is
// skipped and its result taken over.
SelfRequestGuard::SelfRequestGuard(std::function<bool(const std::string& host)> viaProxy,
                                   std::optional<bool> redirectedFromLocal)
    : viaProxy_(std::move(viaProxy)),
      chained_(redirectedFromLocal.has_value()),
      started_(chained_),
      startedLocal_(redirectedFromLocal.value_or(false)) {}

void SelfRequestGuard::install(CURL* e) {
  easy_ = e;
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &SelfRequestGuard::openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &SelfRequestGuard::beforeRequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
}

bool SelfRequestGuard::allowed(const std::string& ip, int port) {
  long redirects = 0;
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
  const LinkHost link = currentLink(easy_);
  // Through a proxy the connection reaches the proxy; where the request goes
  // is known only by the link's name.
  const bool byName = !link.host.empty() && viaProxy_ && viaProxy_(link.host);
  const std::string& where = byName ? link.host : ip;
  const int wherePort = byName ? link.port : port;
  if (!started_) {
    started_ = true;
    startedLocal_ = platform::reachesLocal(where, byName);
  }
  // A connection counts as part of a redirect when the guard is chained or libcurl has followed at
  // least one redirect.
  auto why = platform::connectionRefusal({where, wherePort, byName, chained_ || redirects > 0, startedLocal_});
  // The proxy itself may not be the program's own listener either.
  if (!why && byName) why = platform::connectionRefusal({ip, port, false, false, true});
  if (!why) return true;
  refusal_ = *why;
  return false;
}

curl_socket_t SelfRequestGuard::openSocket(void* self, curlsocktype, struct curl_sockaddr* a) {
  int port = 0;
  const std::string ip = addressText(a, port);
  // Returning CURL_SOCKET_BAD makes libcurl fail the connection, so nothing is sent.
  if (!static_cast<SelfRequestGuard*>(self)->allowed(ip, port)) return CURL_SOCKET_BAD;
#ifdef _WIN32
  return ::socket(a->family, a->socktype, a->protocol);
#else
  // SOCK_CLOEXEC keeps the socket from being inherited by processes this program starts.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
#endif
}

int SelfRequestGuard::beforeRequest(void* self, char* primaryIP, char*, int primaryPort, int) {
  // A null address is judged as an empty string.
  const bool ok = static_cast<SelfRequestGuard*>(self)->allowed(primaryIP ? primaryIP : "", primaryPort);
  return ok ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace bdx
