#include "support/bt_swarm.h"

#include "support/process.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <set>
#include <stdexcept>

namespace bdxtest {

// Overwrites the state file, so it must run before the instance starts. extraSettings keys
// override or extend the three given settings, and the returned port is the one written as btPort.
int prepareBTInstance(Instance& in, const nlohmann::json& extraSettings) {
  int port = freePort();
  nlohmann::json st = {{"settings",
                        {{"downloadDir", in.downloads().string()}, {"btDHT", false}, {"btPort", port}}},
                       {"tasks", nullptr}};
  for (const auto& [k, v] : extraSettings.items()) st["settings"][k] = v;
  writeFile(in.stateFile(), st.dump());
  // A blank list: Process::start takes an empty value as "unset".
  in.env()["BRINDLEX_TEST_TRACKERS"] = " ";
  in.env()["BRINDLEX_TEST_NO_UTP"] = "1";
  return port;
}

// ---- tracker ----

struct Tracker::Impl {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  mutable std::mutex mu;
  // Every well-formed announce in arrival order, stopped ones included. count and announces read
  // it under mu.
  std::vector<Announce> log;
  std::map<std::string, std::set<int>> peers;  // info hash -> listen ports on 127.0.0.1
};

Tracker::Tracker() : impl_(std::make_unique<Impl>()) {
  auto* im = impl_.get();
  // The announcing port is registered before the reply is built, so a peer is never sent its own
  // port. A stopped event removes the port, and the reply still lists the rest.
  im->srv.Get("/announce", [im](const httplib::Request& req, httplib::Response& res) {
    std::string hash = req.get_param_value("info_hash");
    int port = std::atoi(req.get_param_value("port").c_str());
    std::string event = req.get_param_value("event");
    // info_hash must decode to 20 raw bytes. Any other length, or a missing or non-positive port,
    // gets a bencoded failure reason and is neither logged nor registered.
    if (hash.size() != 20 || port <= 0) {
      res.set_content("d14:failure reason11:bad requeste", "text/plain");
      return;
    }
    std::string hex = lt::aux::to_hex(hash);
    std::string compact;
    {
      std::lock_guard lk(im->mu);
      im->log.push_back({hex, port, event});
      auto& set = im->peers[hex];
      if (event == "stopped") set.erase(port);
      else set.insert(port);
      for (int p : set) {
        if (p == port) continue;
        // Compact peer form: six bytes per peer, four address bytes, then the port high byte
        // first. For example, port 6881 (0x1AE1) appends 0x1A, 0xE1.
        compact += std::string("\x7f\x00\x00\x01", 4);
        compact += static_cast<char>((p >> 8) & 0xff);
        compact += static_cast<char>(p & 0xff);
      }
    }
    // The dictionary keys are in sorted order, and the length prefix counts bytes, so two other
    // peers give 12.
    res.set_content("d8:intervali1800e5:peers" + std::to_string(compact.size()) + ":" + compact + "e",
                    "text/plain");
  });
  // Binding before listening makes the port known when the constructor returns.
  im->port = im->srv.bind_to_any_port("127.0.0.1");
  if (im->port <= 0) throw std::runtime_error("tracker: cannot bind");
  im->th = std::thread([im] { im->srv.listen_after_bind(); });
  pollUntil([im] { return im->srv.is_running(); }, std::chrono::seconds(10));
}

// Stopping the server lets listen_after_bind return, so the join can finish.
Tracker::~Tracker() {
  impl_->srv.stop();
  if (impl_->th.joinable()) impl_->th.join();
}

std::string Tracker::announceURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/announce"; }

std::vector<Tracker::Announce> Tracker::announces() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

// An empty event matches any event, including announces sent without one.
size_t Tracker::count(const std::string& infoHash, int port, const std::string& event) const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& a : impl_->log)
    if (a.infoHash == infoHash && a.port == port && (event.empty() || a.event == event)) ++n;
  return n;
}

bool Tracker::waitCount(const std::string& infoHash, int port, size_t n, const std::string& event,
                        std::chrono::milliseconds limit) const {
  return pollUntil([&] { return count(infoHash, port, event) >= n; }, limit);
}

// ---- torrents ----

std::string TestTorrent::magnet(const std::string& trackerURL, bool withName) const {
  // infoHash is the v1 hex form, and the name and tracker are percent-encoded as query values.
  std::string m = "magnet:?xt=urn:btih:" + infoHash;
  if (withName) m += "&dn=" + httplib::detail::encode_query_param(root);
  if (!trackerURL.empty()) m += "&tr=" + httplib::detail::encode_query_param(trackerURL);
  return m;
}

TestTorrent makeTorrent(const fs::path& dir, const std::string& name, const std::vector<TestFile>& files,
                        const std::string& trackerURL, int pieceSize, uint32_t seed, const std::string& infoName) {
  TestTorrent t;
  t.dataDir = dir;
  t.root = name;
  fs::create_directories(dir);
  // A single-file torrent is one entry with an empty path. Its data goes to dir/name itself and
  // its sha256 key is name alone; otherwise files sit under dir/name and their keys are name/path.
  const bool single = files.size() == 1 && files[0].path.empty();
  // Files get seeds seed, seed+1, and so on, so the same seed and file list always give the same
  // bytes.
  uint32_t s = seed;
  for (const auto& f : files) {
    fs::path p = single ? dir / name : dir / name / f.path;
    fs::create_directories(p.parent_path());
    std::string data = randomData(f.size, s++);
    writeFile(p, data);
    t.sha256[single ? name : name + "/" + f.path] = sha256Of(data);
    t.total += static_cast<int64_t>(f.size);
  }
  lt::file_storage fst;
  // add_files takes whatever is on disk under dir/name, so files already there would enter the
  // torrent too.
  lt::add_files(fst, (dir / name).string());
  lt::create_torrent ct(fst, pieceSize, lt::create_torrent::v1_only);
  if (!trackerURL.empty()) ct.add_tracker(trackerURL);
  // Hashing reads from dir, the parent of the content root, which matches the paths add_files
  // recorded.
  lt::set_piece_hashes(ct, dir.string());
  lt::entry e = ct.generate();
  // Renaming info.name after hashing changes the info hash computed below and the folder a
  // downloader creates. The files on disk and the sha256 keys still use name.
  if (!infoName.empty()) e["info"]["name"] = infoName;
  lt::bencode(std::back_inserter(t.bytes), e);
  lt::torrent_info ti(t.bytes.data(), static_cast<int>(t.bytes.size()));
  t.infoHash = lt::aux::to_hex(ti.info_hashes().v1);
  return t;
}

// A non-empty root replaces the torrent's top folder: key pack/a.bin with root other is checked at
// folder/other/a.bin. Checking stops at the first missing or differing file, which is named in
// why.
bool sameContent(const TestTorrent& t, const fs::path& folder, std::string& why, const std::string& root) {
  for (const auto& [rel, sum] : t.sha256) {
    fs::path p = folder / (root.empty() ? rel : root + rel.substr(t.root.size()));
    if (!fs::exists(p)) {
      why = "missing " + p.string();
      return false;
    }
    if (sha256File(p) != sum) {
      why = "different content in " + p.string();
      return false;
    }
  }
  return true;
}

// ---- sessions ----

struct Peer::Impl {
  std::unique_ptr<lt::session> ses;
  mutable std::mutex mu;
  std::map<std::string, lt::torrent_handle> torrents;
};

Peer::Peer() : impl_(std::make_unique<Impl>()) {
  lt::settings_pack p;
  // Port 0 lets the OS choose, and the constructor waits until listen_port reports the chosen
  // port.
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  p.set_bool(lt::settings_pack::enable_incoming_utp, false);
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  p.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
  impl_->ses = std::make_unique<lt::session>(lt::session_params(std::move(p)));
  pollUntil([&] { return impl_->ses->listen_port() != 0; }, std::chrono::seconds(10));
}

Peer::~Peer() {
  // Ends without waiting for the tracker's goodbye.
  lt::settings_pack p;
  p.set_int(lt::settings_pack::stop_tracker_timeout, 0);
  impl_->ses->apply_settings(std::move(p));
  // The proxy's destruction waits for the session to shut down. Keeping it until the function ends
  // puts that wait after the reset.
  auto proxy = impl_->ses->abort();
  impl_->ses.reset();
}

int Peer::port() const { return impl_->ses->listen_port(); }

void Peer::setUploadLimit(int bytesPerSecond) {
  // The engine exempts local peers from its limits unless they are put in
  // the global class.
  lt::ip_filter f;
  // One bit set at the global class id. The rule over the whole IPv4 range puts every peer in that
  // class.
  const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  f.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  impl_->ses->set_peer_class_filter(f);
  lt::settings_pack p;
  p.set_int(lt::settings_pack::upload_rate_limit, bytesPerSecond);
  impl_->ses->apply_settings(std::move(p));
}

static lt::add_torrent_params paramsFor(const TestTorrent& t) {
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(t.bytes.data(), static_cast<int>(t.bytes.size()));
  // Clearing these flags starts the torrent at once and keeps the session's queueing from pausing
  // it.
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  return p;
}

void Peer::seed(const TestTorrent& t) {
  auto p = paramsFor(t);
  p.save_path = t.dataDir.string();
  // seed_mode takes the files at dataDir as complete instead of checking them first.
  p.flags |= lt::torrent_flags::seed_mode;
  std::lock_guard lk(impl_->mu);
  impl_->torrents[t.infoHash] = impl_->ses->add_torrent(std::move(p));
}

void Peer::leech(const TestTorrent& t, const fs::path& dir) {
  auto p = paramsFor(t);
  p.save_path = dir.string();
  std::lock_guard lk(impl_->mu);
  // Adding the same torrent again replaces the stored handle for its info hash.
  impl_->torrents[t.infoHash] = impl_->ses->add_torrent(std::move(p));
}

Peer::Stats Peer::stats(const TestTorrent& t) const {
  Stats s;
  lt::torrent_handle h;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->torrents.find(t.infoHash);
    // An unknown torrent returns the default Stats without setting known.
    if (it == impl_->torrents.end()) return s;
    h = it->second;
  }
  // The handle is copied out, so the status query runs outside the lock; an empty flag set asks
  // for no optional fields.
  auto st = h.status({});
  s.known = true;
  s.done = st.total_wanted_done;
  s.uploaded = st.all_time_upload;
  s.peers = st.num_peers;
  // has_metadata keeps a torrent whose totals are not yet known from counting as finished.
  s.finished = st.is_seeding || (st.has_metadata && st.total_wanted_done == st.total_wanted);
  return s;
}

}  // namespace bdxtest
