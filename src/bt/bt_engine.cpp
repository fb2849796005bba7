// The one place that speaks to the BitTorrent engine library.
#include "bt/bt_engine.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/filename.h"
#include "base/strutil.h"

namespace bdx {

// The largest metainfo the program takes (the API's bound); the engine's own
// default bound is lower.
static constexpr int kMaxMetainfoBytes = 16 * 1024 * 1024 + 1024;

class BTDescription {
 public:
  lt::add_torrent_params params;
};

// The engine's core: the session and the thread that reads its alerts. Shared
// by the BTEngine and every handle, so a handle outlives a closed client safely.
struct BTEngine::Impl {
  std::unique_ptr<lt::session> ses;
  std::shared_mutex closeMu;  // exclusive while closing; shared by adds
  bool closed = false;
  std::atomic<bool> stopping{false};
  std::thread alerts;

  // Bumped whenever some torrent's metadata arrives or its download finishes;
  // waiters re-check their own torrent.
  std::mutex eventMu;
  std::condition_variable_any eventCv;
  uint64_t eventCount = 0;
  // Torrents whose written-to-disk report is awaited (btFlushToDisk), and
  // whether it has come; under eventMu.
  std::map<lt::torrent_handle, bool> flushWaits;

  // Where each torrent's content is to live, for torrents whose metadata is
  // still to come; keyed by version 1 info hash.
  std::mutex rootMu;
  std::map<lt::sha1_hash, BTRootChoice> pendingRoots;

  void alertLoop();
  void onMetadata(const lt::torrent_handle& h);
};

struct BTHandle {
  lt::torrent_handle h;
  std::shared_ptr<BTEngine::Impl> core;
  // Set when the user's choice skips files: the figures then count the
  // wanted files only, file by file (which costs more than the torrent's own
  // counts, so a torrent downloaded whole never pays for it).
  mutable std::atomic<bool> partial{false};
  mutable std::mutex wantedMu;
  mutable std::vector<bool> wanted;  // by the engine's file index
  // No file is wanted yet: the user has still to choose.
  mutable std::atomic<bool> held{false};
  // The task is deleted with its files: the engine's part file goes too.
  mutable std::atomic<bool> discardPartFile{false};
};

int64_t InfoDict::total() const {
  int64_t sum = 0;
  for (int64_t n : fileLengths) sum += n;
  return sum;
}

// ---- magnet links and metainfo ----

// A URI scheme is case-insensitive, and links are taken as magnet links in any
// case; the engine's parser knows only the lower-case spelling.
static std::string lowerScheme(const std::string& link) {
  if (!startsWithFold(link, "magnet:")) return link;
  return "magnet:" + link.substr(7);
}

Result<MagnetInfo> btParseMagnet(const std::string& link) {
  lt::error_code ec;
  lt::add_torrent_params p = lt::parse_magnet_uri(lowerScheme(link), ec);
  if (ec) return {{}, ec.message()};
  if (!p.info_hashes.has_v1())
    return {{}, lt::error_code(lt::errors::missing_info_hash_in_uri).message()};
  MagnetInfo m;
  m.infoHash = p.info_hashes.v1.to_string();
  m.name = p.name;
  return {m, std::nullopt};
}

// The node points into `bytes`, which must outlive it.
static Result<lt::bdecode_node> decodeBytes(lt::span<const char> bytes) {
  lt::error_code ec;
  int pos = 0;
  lt::bdecode_node n = lt::bdecode(bytes, ec, &pos, 100, 3000000);
  if (ec) return {{}, ec.message()};
  return {std::move(n), std::nullopt};
}

Result<Metainfo> btLoadMetainfo(const std::string& bytes) {
  if (bytes.size() > static_cast<size_t>(kMaxMetainfoBytes))
    return {{}, lt::error_code(lt::errors::metadata_too_large).message()};
  auto root = decodeBytes({bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())});
  if (!root.ok()) return {{}, root.err};
  if (root.value.type() != lt::bdecode_node::dict_t)
    return {{}, lt::error_code(lt::errors::torrent_is_no_dict).message()};
  lt::bdecode_node info = root.value.dict_find_dict("info");
  if (!info) return {{}, lt::error_code(lt::errors::torrent_missing_info).message()};
  auto sec = info.data_section();
  Metainfo m;
  m.bytes = bytes;
  m.info.assign(sec.data(), static_cast<size_t>(sec.size()));
  return {std::move(m), std::nullopt};
}

Result<InfoDict> btDecodeInfo(const std::string& info) {
  auto node = decodeBytes({info.data(), static_cast<std::ptrdiff_t>(info.size())});
  if (!node.ok()) return {{}, node.err};
  if (node.value.type() != lt::bdecode_node::dict_t)
    return {{}, lt::error_code(lt::errors::torrent_info_no_dict).message()};
  // The engine's own parse checks everything it will rely on (piece layout,
  // file list, lengths).
  lt::torrent_info ti{lt::info_hash_t()};
  lt::error_code ec;
  if (!ti.parse_info_section(node.value, ec, 0x200000)) return {{}, ec.message()};
  InfoDict d;
  d.name = std::string(node.value.dict_find_string_value("name"));
  d.nameUtf8 = std::string(node.value.dict_find_string_value("name.utf-8"));
  d.multiFile = static_cast<bool>(node.value.dict_find_list("files"));
  const lt::file_storage& fs = ti.files();
  for (lt::file_index_t i : fs.file_range()) {
    if (fs.pad_file_at(i)) continue;
    d.fileLengths.push_back(fs.file_size(i));
    // Stored as "<name>/<path inside>" for a multi-file torrent.
    std::string path = fs.file_path(i);
    size_t slash = path.find_first_of("/\\");
    d.filePaths.push_back(!d.multiFile ? "" : slash == std::string::npos ? path : path.substr(slash + 1));
  }
  return {std::move(d), std::nullopt};
}

Result<BTDescriptionPtr> btDescriptionFromMagnet(const std::string& link, const std::vector<std::string>& extraTier) {
  auto d = std::make_shared<BTDescription>();
  lt::error_code ec;
  lt::parse_magnet_uri(lowerScheme(link), d->params, ec);
  if (ec) return {nullptr, ec.message()};
  if (!d->params.info_hashes.has_v1())
    return {nullptr, lt::error_code(lt::errors::missing_info_hash_in_uri).message()};
  auto& tiers = d->params.tracker_tiers;
  tiers.resize(d->params.trackers.size(), 0);
  int next = 0;
  for (int t : tiers) next = std::max(next, t + 1);
  for (const auto& url : extraTier) {
    d->params.trackers.push_back(url);
    tiers.push_back(next);
  }
  return {d, std::nullopt};
}

Result<BTDescriptionPtr> btDescriptionFromMetainfo(const Metainfo& m) {
  auto d = std::make_shared<BTDescription>();
  try {
    lt::load_torrent_limits lim;
    lim.max_buffer_size = kMaxMetainfoBytes;
    d->params.ti = std::make_shared<lt::torrent_info>(
        lt::span<const char>(m.bytes.data(), static_cast<std::ptrdiff_t>(m.bytes.size())), lim, lt::from_span);
  } catch (const lt::system_error& e) {
    return {nullptr, e.code().message()};
  } catch (const std::exception& e) {
    return {nullptr, e.what()};
  }
  return {d, std::nullopt};
}

// ---- where the content lives ----

// The root the program expects: the torrent's own name made safe, or the
// task's name when that comes out empty.
static std::string rootFor(const lt::torrent_info& ti, const std::string& fallback) {
  auto sec = ti.info_section();
  auto d = btDecodeInfo(std::string(sec.data(), static_cast<size_t>(sec.size())));
  if (d.ok()) {
    std::string n = sanitizeFilename(d.value.torrentName());
    if (!n.empty()) return n;
  }
  return fallback;
}

static bool isMultiFile(const lt::torrent_info& ti) {
  auto n = decodeBytes(ti.info_section());
  return n.ok() && static_cast<bool>(n.value.dict_find_list("files"));
}

static std::string chooseRoot(const BTRootChoice& c, const lt::torrent_info& ti) {
  if (!c.fixed.empty()) return c.fixed;
  std::string wanted = rootFor(ti, c.fallback);
  return c.place ? c.place(wanted, isMultiFile(ti)) : wanted;
}

// Renames that put every file under `root` instead of the engine's own choice of
// name; empty when they already agree.
static std::map<lt::file_index_t, std::string> renamesFor(const lt::torrent_info& ti, const std::string& root) {
  std::map<lt::file_index_t, std::string> out;
  const lt::file_storage& fs = ti.files();
  const bool multi = isMultiFile(ti);
  for (lt::file_index_t i : fs.file_range()) {
    if (fs.pad_file_at(i)) continue;
    std::string path = fs.file_path(i);
    std::string want;
    if (!multi) {
      want = root;
    } else {
      size_t slash = path.find_first_of("/\\");
      want = root + (slash == std::string::npos ? "/" + path : path.substr(slash));
    }
    if (want != path) out[i] = want;
  }
  return out;
}

void BTEngine::Impl::onMetadata(const lt::torrent_handle& h) {
  BTRootChoice choice;
  {
    std::lock_guard lk(rootMu);
    auto it = pendingRoots.find(h.info_hashes().v1);
    if (it == pendingRoots.end()) return;
    choice = std::move(it->second);
    pendingRoots.erase(it);
  }
  try {
    auto ti = h.torrent_file();
    if (ti)
      for (const auto& [i, name] : renamesFor(*ti, chooseRoot(choice, *ti))) h.rename_file(i, name);
  } catch (...) {
  }
  // Only now may it fetch pieces: the engine takes the renames first.
  try {
    h.unset_flags(lt::torrent_flags::upload_mode);
  } catch (...) {
  }
}

void BTEngine::Impl::alertLoop() {
  std::vector<lt::alert*> batch;
  while (!stopping.load()) {
    ses->wait_for_alert(lt::milliseconds(250));
    ses->pop_alerts(&batch);
    bool event = false;
    for (lt::alert* a : batch) {
      if (auto* m = lt::alert_cast<lt::metadata_received_alert>(a)) {
        onMetadata(m->handle);
        event = true;
      } else if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
        event = true;
      } else if (auto* f = lt::alert_cast<lt::cache_flushed_alert>(a)) {
        std::lock_guard lk(eventMu);
        if (auto it = flushWaits.find(f->handle); it != flushWaits.end()) {
          it->second = true;
          event = true;
        }
      }
    }
    if (event) {
      std::lock_guard lk(eventMu);
      ++eventCount;
      eventCv.notify_all();
    }
  }
}

// ---- the client ----

static int clampRate(int64_t bytes) { return bytes <= 0 ? 0 : static_cast<int>(std::min<int64_t>(bytes, INT_MAX)); }

Result<std::shared_ptr<BTEngine>> BTEngine::create(const BTConfig& cfg) {
  lt::settings_pack pack;
  // Metadata arrival and finished downloads come as status notifications,
  // the report that a torrent's data has reached its files as a storage one.
  pack.set_int(lt::settings_pack::alert_mask,
               lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage);
  pack.set_int(lt::settings_pack::download_rate_limit, clampRate(cfg.downRate));
  pack.set_int(lt::settings_pack::upload_rate_limit, clampRate(cfg.upRate));
  if (!cfg.dht) pack.set_bool(lt::settings_pack::enable_dht, false);
  if (cfg.port > 0) {
    std::string p = std::to_string(cfg.port);
    pack.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:" + p + ",[::]:" + p);
  }
  if (cfg.crypto == "off") {
    pack.set_int(lt::settings_pack::allowed_enc_level, lt::settings_pack::pe_plaintext);
  } else if (cfg.crypto == "force") {
    pack.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_forced);
    pack.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_forced);
    pack.set_int(lt::settings_pack::allowed_enc_level, lt::settings_pack::pe_rc4);
  }
  if (cfg.trackerProxy) {
    pack.set_int(lt::settings_pack::proxy_type, cfg.trackerProxy->scheme == "socks5" ? lt::settings_pack::socks5
                                                                                     : lt::settings_pack::http);
    pack.set_str(lt::settings_pack::proxy_hostname, cfg.trackerProxy->host);
    pack.set_int(lt::settings_pack::proxy_port, cfg.trackerProxy->port);
    pack.set_bool(lt::settings_pack::proxy_tracker_connections, true);
    pack.set_bool(lt::settings_pack::proxy_peer_connections, false);
  }
  // Several peers may share one address (NAT, or every peer on one host); with
  // the engine's default they collapse into one connection.
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // Content is read and written with plain positioned I/O, never through
  // memory-mapped files: every mapped page the engine touches (writing a
  // block, reading a finished piece back to check it, sending to a peer)
  // counts as the program's own memory, so a 1 GiB download left it 1 GiB
  // resident, and the page faults cost more CPU than the copies. The
  // system's page cache serves repeated reads just the same either way. The
  // cutoff (in 16 KiB blocks) keeps reads off the mapping too.
  pack.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
  pack.set_int(lt::settings_pack::mmap_file_size_cutoff, INT_MAX);
  if (cfg.noUTP) {
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
  }
  if (cfg.noLSD) pack.set_bool(lt::settings_pack::enable_lsd, false);

  auto core = std::make_shared<Impl>();
  try {
    core->ses = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
    // The user's limits are global: the engine by default exempts peers on
    // local networks from them, so every address goes into the global class.
    lt::ip_filter f;
    const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    f.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
    f.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
    core->ses->set_peer_class_filter(f);
  } catch (const lt::system_error& e) {
    return {nullptr, e.code().message()};
  } catch (const std::exception& e) {
    return {nullptr, e.what()};
  }
  core->alerts = std::thread([c = core.get()] { c->alertLoop(); });
  return {std::shared_ptr<BTEngine>(new BTEngine(core)), std::nullopt};
}

BTEngine::~BTEngine() { close(); }

void BTEngine::close() {
  std::unique_lock lk(impl_->closeMu);
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->stopping.store(true);
  if (impl_->alerts.joinable()) impl_->alerts.join();
  // The proxy's end waits until the engine has stopped every torrent and said
  // goodbye to trackers (bounded by the engine's stop-announce timeout).
  lt::session_proxy proxy = impl_->ses->abort();
  lk.unlock();
  proxy = lt::session_proxy();
}

void BTEngine::setRateLimits(int64_t downBytes, int64_t upBytes) {
  std::shared_lock lk(impl_->closeMu);
  if (impl_->closed) return;
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::download_rate_limit, clampRate(downBytes));
  pack.set_int(lt::settings_pack::upload_rate_limit, clampRate(upBytes));
  impl_->ses->apply_settings(std::move(pack));
}

int BTEngine::listenPort() const {
  std::shared_lock lk(impl_->closeMu);
  if (impl_->closed) return 0;
  return impl_->ses->listen_port();
}

bool BTChoice::restrains() const {
  return hold || std::any_of(filePicks.begin(), filePicks.end(), [](int v) { return v != 1; });
}

// The engine's priority of each file for a choice, padding never fetched.
static std::vector<lt::download_priority_t> filePriorities(const lt::file_storage& fs, const BTChoice& c) {
  std::vector<lt::download_priority_t> prio(static_cast<size_t>(fs.num_files()), lt::default_priority);
  size_t k = 0;
  for (lt::file_index_t i : fs.file_range()) {
    auto& p = prio[static_cast<size_t>(static_cast<int>(i))];
    if (fs.pad_file_at(i)) {
      p = lt::dont_download;
      continue;
    }
    int pick = k < c.filePicks.size() ? c.filePicks[k] : 1;
    ++k;
    if (c.hold || pick == 0) p = lt::dont_download;
    else if (pick == 2) p = lt::top_priority;
  }
  return prio;
}

static void appendTier(lt::add_torrent_params& p, const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  auto& tiers = p.tracker_tiers;
  tiers.resize(p.trackers.size(), 0);
  int next = 0;
  for (int t : tiers) next = std::max(next, t + 1);
  for (const auto& url : urls) {
    if (std::find(p.trackers.begin(), p.trackers.end(), url) != p.trackers.end()) continue;
    p.trackers.push_back(url);
    tiers.push_back(next);
  }
}

Result<std::shared_ptr<BTHandle>> BTEngine::add(const BTDescription& d, const std::string& savePath,
                                                 const BTRootChoice& root, const BTChoice& choice) {
  lt::add_torrent_params p = d.params;
  // Chosen before the client is locked: the choice looks at the disk and the tasks.
  if (p.ti) p.renamed_files = renamesFor(*p.ti, chooseRoot(root, *p.ti));
  appendTier(p, choice.trackers);
  if (choice.sequential) p.flags |= lt::torrent_flags::sequential_download;
  if (choice.restrains()) {
    // The torrent stops once it is ready (metadata known, data checked), before
    // it asks for a piece; btApplyChoice sets the files and lets it go. A
    // metainfo gets its files' priorities at once as well.
    p.flags |= lt::torrent_flags::stop_when_ready;
    if (p.ti) p.file_priorities = filePriorities(p.ti->files(), choice);
  }
  std::shared_lock lk(impl_->closeMu);
  if (impl_->closed) return {nullptr, lt::error_code(lt::errors::session_is_closing).message()};
  p.save_path = savePath;
  // The program runs its own queue and seeding policy: every torrent it adds is
  // active, never paused or stopped by the engine's queue.
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  // A torrent already in the client is an error, never a second handle to it.
  p.flags |= lt::torrent_flags::duplicate_is_error;
  if (!p.ti) {
    std::lock_guard rl(impl_->rootMu);
    impl_->pendingRoots[p.info_hashes.v1] = root;
    // A magnet fetches its metadata but no piece until its root is placed:
    // a piece written first would create the file under the torrent's own
    // name, and the placement would then find that name taken.
    p.flags |= lt::torrent_flags::upload_mode;
  }
  lt::error_code ec;
  lt::torrent_handle h = impl_->ses->add_torrent(std::move(p), ec);
  if (ec) return {nullptr, ec.message()};
  auto out = std::make_shared<BTHandle>();
  out->h = h;
  out->core = impl_;
  out->held.store(choice.hold);
  // Metadata may have arrived before the root was noted (a torrent already in
  // the client); place it now in that case.
  try {
    if (!d.params.ti && h.torrent_file()) impl_->onMetadata(h);
  } catch (...) {
  }
  return {out, std::nullopt};
}

// ---- handles ----

static bool hasMetadata(const lt::torrent_handle& h, bool& valid) {
  try {
    valid = h.is_valid();
    return valid && h.status({}).has_metadata;
  } catch (...) {
    valid = false;
    return false;
  }
}

uint64_t btEventCount(const BTHandle& h) {
  std::lock_guard lk(h.core->eventMu);
  return h.core->eventCount;
}

bool btWaitEvent(std::stop_token stop, const BTHandle& h, uint64_t seen, std::chrono::steady_clock::time_point until) {
  auto& c = *h.core;
  std::unique_lock lk(c.eventMu);
  c.eventCv.wait_until(lk, stop, until, [&] { return c.eventCount != seen; });
  return !stop.stop_requested();
}

BTWait btWaitMetadata(std::stop_token stop, const BTHandle& h) {
  for (;;) {
    uint64_t seen = btEventCount(h);
    if (stop.stop_requested()) return BTWait::Cancelled;
    bool valid = false;
    if (hasMetadata(h.h, valid)) return BTWait::Ready;
    if (!valid) return stop.stop_requested() ? BTWait::Cancelled : BTWait::Lost;
    // A second's bound keeps the wait honest should a notification be missed.
    btWaitEvent(stop, h, seen, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
}

BTWait btFlushToDisk(std::stop_token stop, const BTHandle& h) {
  auto& c = *h.core;
  {
    std::lock_guard lk(c.eventMu);
    c.flushWaits[h.h] = false;
  }
  struct Forget {
    BTEngine::Impl& c;
    const lt::torrent_handle& h;
    ~Forget() {
      std::lock_guard lk(c.eventMu);
      c.flushWaits.erase(h);
    }
  } forget{c, h.h};
  for (;;) {
    bool valid = false;
    try {
      valid = h.h.is_valid();
      // Asked again after each quiet second, so a report that got lost cannot
      // keep the task waiting; any report after the first request will do.
      h.h.flush_cache();
    } catch (...) {
    }
    if (!valid) return BTWait::Lost;
    std::unique_lock lk(c.eventMu);
    // The report normally comes within milliseconds.
    if (c.eventCv.wait_for(lk, stop, std::chrono::seconds(1), [&] { return c.flushWaits[h.h]; }))
      return BTWait::Ready;
    if (stop.stop_requested()) return BTWait::Cancelled;
  }
}

std::optional<InfoDict> btInfoOf(const BTHandle& h) {
  try {
    auto ti = h.h.torrent_file();
    if (!ti || !ti->is_valid()) return std::nullopt;
    auto sec = ti->info_section();
    auto d = btDecodeInfo(std::string(sec.data(), static_cast<size_t>(sec.size())));
    if (!d.ok()) return std::nullopt;
    return d.value;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> btInfoSectionOf(const BTHandle& h) {
  try {
    auto ti = h.h.torrent_file();
    if (!ti || !ti->is_valid()) return std::nullopt;
    auto sec = ti->info_section();
    return std::string(sec.data(), static_cast<size_t>(sec.size()));
  } catch (...) {
    return std::nullopt;
  }
}

void btDownloadAll(const BTHandle& h) {
  try {
    auto ti = h.h.torrent_file();
    if (ti) {
      const lt::file_storage& fs = ti->files();
      std::vector<lt::download_priority_t> prio(static_cast<size_t>(fs.num_files()), lt::default_priority);
      for (lt::file_index_t i : fs.file_range())
        if (fs.pad_file_at(i)) prio[static_cast<size_t>(static_cast<int>(i))] = lt::dont_download;
      h.h.prioritize_files(prio);
    }
    h.h.resume();
  } catch (...) {
  }
}

BTStats btStatsOf(const BTHandle& h) {
  BTStats s;
  s.error = lt::error_code(lt::errors::invalid_torrent_handle).message();
  try {
    if (!h.h.is_valid()) return s;
    lt::torrent_status st = h.h.status({});
    s.valid = true;
    s.hasInfo = st.has_metadata;
    s.done = st.has_metadata ? st.total_wanted_done : 0;
    if (st.has_metadata && h.partial.load()) {
      // The torrent's count of wanted bytes takes whole pieces, also the parts
      // of skipped files that share a piece with a wanted one.
      std::vector<std::int64_t> fp;
      h.h.file_progress(fp, lt::torrent_handle::piece_granularity);
      std::lock_guard lk(h.wantedMu);
      int64_t sum = 0;
      for (size_t i = 0; i < fp.size() && i < h.wanted.size(); ++i)
        if (h.wanted[i]) sum += fp[i];
      s.done = sum;
    }
    s.missing = st.has_metadata ? st.total_wanted - st.total_wanted_done : 0;
    s.peers = st.num_peers;
    // Both counts are brought up to date only on the engine's once-a-second
    // tick of a busy torrent, all_time_upload far less often than
    // total_payload_upload; the bytes of a peer's last second stay out until
    // the next tick. total_payload_upload starts again after a pause inside
    // the engine, which the program never does, so the larger is the best
    // count since the torrent was added.
    s.uploaded = std::max(st.all_time_upload, st.total_payload_upload);
    s.error = st.errc ? st.errc.message() : "";
  } catch (...) {
    s.valid = false;
  }
  return s;
}

void btDrop(const BTHandle& h) {
  std::shared_lock lk(h.core->closeMu);
  if (h.core->closed) return;
  {
    std::lock_guard rl(h.core->rootMu);
    try {
      h.core->pendingRoots.erase(h.h.info_hashes().v1);
    } catch (...) {
    }
  }
  try {
    // The engine deletes its part file itself, after it has closed it: a part
    // file deleted from outside while still open would be written anew on close.
    const lt::remove_flags_t flags = h.discardPartFile ? lt::session::delete_partfile : lt::remove_flags_t{};
    if (h.h.is_valid()) h.core->ses->remove_torrent(h.h, flags);
  } catch (...) {
  }
}

void btDiscardPartFileOnDrop(const BTHandle& h) { h.discardPartFile = true; }

// The engine keeps the pieces that skipped files share with wanted ones in a
// hidden file of the save folder named after the torrent's info hash.
static std::string partFileName(const lt::info_hash_t& ih) {
  static const char digits[] = "0123456789abcdef";
  std::string name = ".";
  for (char c : ih.get_best()) {
    const auto b = static_cast<unsigned char>(c);
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  return name + ".parts";
}

std::string btPartFileName(const BTHandle& h) {
  try {
    return partFileName(h.h.info_hashes());
  } catch (...) {
    return "";
  }
}

std::string btPartFileName(const std::string& metainfo) {
  try {
    lt::torrent_info ti(metainfo, lt::from_span);
    return partFileName(ti.info_hashes());
  } catch (...) {
    return "";
  }
}

// ---- the user's choices and the properties ----

bool btApplyChoice(const BTHandle& h, const BTChoice& c) {
  try {
    auto ti = h.h.torrent_file();
    if (!ti || !ti->is_valid()) return false;
    const lt::file_storage& fs = ti->files();
    auto prio = filePriorities(fs, c);
    {
      const BTHandle& mh = h;
      std::lock_guard lk(mh.wantedMu);
      mh.wanted.assign(prio.size(), false);
      bool skipped = false;
      for (size_t i = 0; i < prio.size(); ++i) {
        mh.wanted[i] = prio[i] != lt::dont_download;
        if (!mh.wanted[i] && !fs.pad_file_at(lt::file_index_t(static_cast<int>(i)))) skipped = true;
      }
      mh.partial.store(skipped && !c.hold);
    }
    // The engine takes new file priorities through its disk thread; until they
    // have landed the torrent still runs on the old ones. It is let go only
    // then, so it never fetches for a skipped file, nor meets peers while it
    // still wants nothing (and drops the seeds among them). Priorities that
    // already hold are not set again: the engine would still queue the change,
    // and when it lands it resets every piece's priority from the files',
    // undoing the head and tail pieces that sequential order raised meanwhile.
    if (h.h.get_file_priorities() != prio) {
      h.h.prioritize_files(prio);
      for (int i = 0; i < 500 && h.h.get_file_priorities() != prio; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    btSetSequential(h, c.sequential);
    const bool wasHeld = h.held.exchange(c.hold);
    if (!c.hold) {
      h.h.unset_flags(lt::torrent_flags::stop_when_ready);
      h.h.resume();
      // Wanting nothing (held, or every wanted file already there), the torrent
      // counted as finished: it dropped the seeds it met and forgot them. Once
      // the engine sees it wants data again it asks its trackers at once, past
      // their minimum interval, rather than at the next announce minutes later.
      // Asked any earlier, the answer's seeds would be dropped again.
      for (int i = 0; i < 200; ++i) {
        lt::torrent_status st = h.h.status({});
        if (!st.is_finished && !(st.flags & lt::torrent_flags::paused)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (wasHeld || !c.filePicks.empty()) h.h.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
    }
    return true;
  } catch (...) {
    return false;
  }
}

void btSetSequential(const BTHandle& h, bool on) {
  try {
    if (!on) {
      h.h.unset_flags(lt::torrent_flags::sequential_download);
      return;
    }
    h.h.set_flags(lt::torrent_flags::sequential_download);
    auto ti = h.h.torrent_file();
    if (!ti || !ti->is_valid()) return;
    // A player reads a file's head and often its tail (an index) before the
    // rest: those pieces of every wanted file come first.
    const lt::file_storage& fs = ti->files();
    std::vector<lt::download_priority_t> fprio = h.h.get_file_priorities();
    for (lt::file_index_t i : fs.file_range()) {
      if (fs.pad_file_at(i) || fs.file_size(i) == 0) continue;
      if (static_cast<size_t>(static_cast<int>(i)) < fprio.size() &&
          fprio[static_cast<size_t>(static_cast<int>(i))] == lt::dont_download)
        continue;
      auto first = fs.map_file(i, 0, 1).piece;
      auto last = fs.map_file(i, fs.file_size(i) - 1, 1).piece;
      h.h.piece_priority(first, lt::top_priority);
      h.h.piece_priority(last, lt::top_priority);
    }
  } catch (...) {
  }
}

void btAddTrackers(const BTHandle& h, const std::vector<std::string>& urls) {
  try {
    int tier = 0;
    for (const auto& e : h.h.trackers()) tier = std::max(tier, static_cast<int>(e.tier) + 1);
    for (const auto& url : urls) {
      lt::announce_entry e(url);
      e.tier = static_cast<std::uint8_t>(std::min(tier, 255));
      h.h.add_tracker(e);
    }
    h.h.force_reannounce();
  } catch (...) {
  }
}

std::vector<int64_t> btFileProgress(const BTHandle& h) {
  std::vector<int64_t> out;
  try {
    auto ti = h.h.torrent_file();
    if (!ti || !ti->is_valid()) return out;
    std::vector<std::int64_t> fp;
    h.h.file_progress(fp, lt::torrent_handle::piece_granularity);
    const lt::file_storage& fs = ti->files();
    for (lt::file_index_t i : fs.file_range()) {
      if (fs.pad_file_at(i)) continue;
      size_t k = static_cast<size_t>(static_cast<int>(i));
      out.push_back(k < fp.size() ? fp[k] : 0);
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

std::vector<TorrentPeerRow> btPeersOf(const BTHandle& h) {
  std::vector<TorrentPeerRow> out;
  try {
    std::vector<lt::peer_info> peers;
    h.h.get_peer_info(peers);
    for (const auto& p : peers) {
      TorrentPeerRow r;
      const auto& ep = p.ip;
      r.address = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                       : ep.address().to_string() + ":" + std::to_string(ep.port());
      r.client = p.client;
      r.progress = p.progress;
      r.downSpeed = p.payload_down_speed;
      r.upSpeed = p.payload_up_speed;
      if (!(p.flags & lt::peer_info::local_connection)) r.flags += 'I';
      if (p.flags & (lt::peer_info::rc4_encrypted | lt::peer_info::plaintext_encrypted)) r.flags += 'E';
      if (p.flags & lt::peer_info::utp_socket) r.flags += 'U';
      if (p.flags & lt::peer_info::seed) r.flags += 'S';
      if (p.flags & lt::peer_info::interesting) r.flags += 'd';
      if (p.flags & lt::peer_info::remote_interested) r.flags += 'u';
      if (p.flags & lt::peer_info::choked) r.flags += 'C';
      if (p.flags & lt::peer_info::remote_choked) r.flags += 'c';
      out.push_back(std::move(r));
    }
  } catch (...) {
  }
  return out;
}

std::vector<TorrentTrackerRow> btTrackersOf(const BTHandle& h) {
  std::vector<TorrentTrackerRow> out;
  try {
    for (const auto& e : h.h.trackers()) {
      TorrentTrackerRow r;
      r.url = e.url;
      r.tier = e.tier;
      // One endpoint per listen socket (IPv4, IPv6): the tracker works when
      // any of them reaches it, and fails only when none does.
      bool updating = false, working = false, failed = false;
      std::string message, error;
      for (const auto& ep : e.endpoints) {
        const auto& a = ep.info_hashes[lt::protocol_version::V1];
        updating = updating || a.updating;
        if (a.last_error) {
          failed = true;
          if (error.empty()) error = a.last_error.message();
        } else {
          // Not failing now; whether the tracker ever answered is `verified`.
          working = working || e.verified;
          if (!a.message.empty() && message.empty()) message = a.message;
        }
        if (a.scrape_complete >= 0 && a.scrape_incomplete >= 0)
          r.peers = std::max<int64_t>(r.peers, a.scrape_complete + a.scrape_incomplete);
      }
      r.state = updating ? "updating" : working ? "working" : failed ? "error" : "not contacted";
      r.message = working ? message : failed ? error : "";
      out.push_back(std::move(r));
    }
  } catch (...) {
  }
  return out;
}

TorrentPieces btPiecesOf(const BTHandle& h) {
  TorrentPieces out;
  try {
    if (!h.h.is_valid()) return out;
    lt::torrent_status st =
        h.h.status(lt::torrent_handle::query_pieces | lt::torrent_handle::query_distributed_copies);
    out.live = true;
    if (!st.has_metadata) return out;
    auto ti = h.h.torrent_file();
    out.count = st.pieces.size();
    out.size = ti ? ti->piece_length() : 0;
    out.have.reserve(static_cast<size_t>(out.count));
    for (int i = 0; i < st.pieces.size(); ++i) out.have += st.pieces.get_bit(lt::piece_index_t(i)) ? '1' : '0';
    out.availability = st.distributed_copies < 0 ? 0 : st.distributed_copies;
    out.seedingTime = static_cast<int64_t>(st.seeding_duration.count());
  } catch (...) {
  }
  return out;
}

// ---- trackers and test knobs ----

std::vector<std::string> defaultPublicTrackers() {
  if (const char* v = std::getenv("BRINDLEX_TEST_TRACKERS")) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = v;; ++p) {
      if (*p == 0 || *p == ',' || *p == ' ' || *p == '\t' || *p == '\n') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
        if (*p == 0) break;
      } else {
        cur += *p;
      }
    }
    return out;
  }
  return {
      "udp://tracker.opentrackr.org:1337/announce",
      "udp://open.demonii.com:1337/announce",
      "udp://tracker.openbittorrent.com:6969/announce",
      "udp://exodus.desync.com:6969/announce",
      "udp://tracker.torrent.eu.org:451/announce",
      "udp://open.stealth.si:80/announce",
      "udp://tracker.tiny-vps.com:6969/announce",
      "udp://tracker.moeking.me:6969/announce",
  };
}

bool btTestNoLSD() {
  const char* v = std::getenv("BRINDLEX_TEST_NO_LSD");
  return v && std::string(v) == "1";
}

bool btTestNoUTP() {
  const char* v = std::getenv("BRINDLEX_TEST_NO_UTP");
  return v && std::string(v) == "1";
}

}  // namespace bdx
