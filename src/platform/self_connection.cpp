/*
 * Decides whether an outgoing connection may carry a request. Address text is parsed into 16
 * bytes, with IPv4 in its IPv4-mapped form, so one set of byte tests serves both families.
 * Addresses listed in an environment variable are read once and never count as loopback or
 * link-local. connectionRefusal first checks the loopback host against the listener port, which
 * setOwnListenerPort stores in an atomic shared by all threads. It then refuses a redirect that
 * goes from an outside start to a local target.
 */
#include "platform/self_connection.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bdx::platform {

namespace {

// Set once at start-up and read on any request thread, so an atomic is used instead of a lock.
std::atomic<int> listenerPort{0};

// An address's 16 bytes (IPv4 in its mapped form), or nothing for text that
// is no address.
std::optional<std::array<unsigned char, 16>> addressBytes(std::string_view text) {
  std::string s(text);
  // inet_pton takes neither URL brackets nor a zone, so "[fe80::1%eth0]" is cut to "fe80::1"
  // before parsing.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (size_t zone = s.find('%'); zone != std::string::npos) s.erase(zone);
  std::array<unsigned char, 16> out{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool isMappedV4(const std::array<unsigned char, 16>& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

// Tests run in a private network namespace in which every address is a
// loopback one; BRINDLEX_TEST_OUTSIDE_ADDRESSES (comma-separated) names those
// that stand for sites out on the network there.
bool countsAsOutside(const std::array<unsigned char, 16>& a) {
  // Built once, on first use, so later changes to the variable are not seen. When the variable is
  // unset or empty, the one empty piece is no address and the list stays empty.
  static const std::vector<std::array<unsigned char, 16>> outside = [] {
    std::vector<std::array<unsigned char, 16>> list;
    const char* v = std::getenv("BRINDLEX_TEST_OUTSIDE_ADDRESSES");
    std::string all = v ? v : "";
    size_t start = 0;
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      if (auto b = addressBytes(all.substr(start, comma - start))) list.push_back(*b);
      start = comma + 1;
    }
    return list;
  }();
  return std::find(outside.begin(), outside.end(), a) != outside.end();
}

std::string lowerHost(std::string_view host) {
  std::string h(host);
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!h.empty() && h.back() == '.') h.pop_back();  // "localhost." is the same name
  return h;
}

}  // namespace

void setOwnListenerPort(int port) { listenerPort.store(port); }
int ownListenerPort() { return listenerPort.load(); }

bool isLoopbackAddress(std::string_view ip) {
  auto a = addressBytes(ip);
  if (!a || countsAsOutside(*a)) return false;
  if (isMappedV4(*a)) return (*a)[12] == 127 || (*a)[12] == 0;
  const bool zeroHead = std::all_of(a->begin(), a->begin() + 15, [](unsigned char c) { return c == 0; });
  return zeroHead && ((*a)[15] == 1 || (*a)[15] == 0);  // ::1 and ::
}

bool isLinkLocalAddress(std::string_view ip) {
  auto a = addressBytes(ip);
  if (!a || countsAsOutside(*a)) return false;
  if (isMappedV4(*a)) return (*a)[12] == 169 && (*a)[13] == 254;
  // fe80::/10 means byte 0 is 0xfe and the top two bits of byte 1 are 10, so fe80 through febf
  // match.
  return (*a)[0] == 0xfe && ((*a)[1] & 0xc0) == 0x80;
}

bool isLoopbackHost(std::string_view host) {
  const std::string h = lowerHost(host);
  // h is already lowered and stripped of trailing dots, so "Foo.LOCALHOST." matches. The size test
  // demands a label before the suffix.
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) return true;
  return isLoopbackAddress(h);
}

bool reachesLocal(std::string_view address, bool byName) {
  if (byName) return isLoopbackHost(address) || isLinkLocalAddress(address);
  return isLoopbackAddress(address) || isLinkLocalAddress(address);
}

std::optional<std::string> connectionRefusal(const ConnectionStep& step) {
  // Only loopback is checked here, not link-local. This test holds whether or not the request was
  // redirected.
  const bool loopback = step.byName ? isLoopbackHost(step.address) : isLoopbackAddress(step.address);
  const int own = ownListenerPort();
  // Before start-up stores a port, own is 0 and nothing is refused on this ground. Because this
  // test comes first, a redirect to the own port reports kOwnListenerRefused.
  if (loopback && own > 0 && step.port == own) return std::string(kOwnListenerRefused);
  if (step.redirected && !step.startedLocal && reachesLocal(step.address, step.byName))
    return std::string(kRedirectToLocalRefused);
  return std::nullopt;
}

}  // namespace bdx::platform
