#include "engine/record_slots.h"

namespace bdx {

static Slot text(std::string& v) { return {Slot::Text, &v}; }
static Slot integer(int64_t& v) { return {Slot::Int, &v}; }
static Slot boolean(bool& v) { return {Slot::Bool, &v}; }
static Slot real(double& v) { return {Slot::Real, &v}; }

Slot settingsSlot(Settings& s, const std::string& k) {
  if (k == "downloadDir") return text(s.DownloadDir);
  if (k == "maxConcurrent") return integer(s.MaxConcurrent);
  if (k == "defaultConns") return integer(s.DefaultConns);
  if (k == "speedLimitKB") return integer(s.SpeedLimitKB);
  if (k == "ghAccel") return boolean(s.GHAccel);
  if (k == "autostart") return boolean(s.Autostart);
  if (k == "notifyDone") return boolean(s.NotifyDone);
  if (k == "noDefaultHint") return boolean(s.NoDefaultHint);
  if (k == "retryTimes") return integer(s.RetryTimes);
  if (k == "retryIntervalSec") return integer(s.RetryIntervalSec);
  if (k == "scanDefender") return boolean(s.ScanDefender);
  if (k == "clipMonitor") return boolean(s.ClipMonitor);
  if (k == "clipMode") return text(s.ClipMode);
  if (k == "proxyMode") return text(s.ProxyMode);
  if (k == "proxyType") return text(s.ProxyType);
  if (k == "proxyAddr") return text(s.ProxyAddr);
  if (k == "proxyPort") return integer(s.ProxyPort);
  if (k == "userAgent") return text(s.UserAgent);
  if (k == "btPort") return integer(s.BTPort);
  if (k == "btDHT") return boolean(s.BTDHT);
  if (k == "btCrypto") return text(s.BTCrypto);
  if (k == "btUploadLimitKB") return integer(s.BTUploadLimitKB);
  if (k == "seedMode") return text(s.SeedMode);
  if (k == "seedRatio") return real(s.SeedRatio);
  if (k == "silentStart") return boolean(s.SilentStart);
  if (k == "closeToTray") return boolean(s.CloseToTray);
  if (k == "defaultPriority") return integer(s.DefaultPriority);
  return {};
}

Slot taskSlot(taskData& d, const std::string& k) {
  if (k == "id") return text(d.ID);
  if (k == "kind") return text(d.Kind);
  if (k == "url") return text(d.URL);
  if (k == "filename") return text(d.Filename);
  if (k == "dir") return text(d.Dir);
  if (k == "total") return integer(d.Total);
  if (k == "conns") return integer(d.Conns);
  if (k == "status") return text(d.Status);
  if (k == "err") return text(d.Err);
  if (k == "probed") return boolean(d.Probed);
  if (k == "rangeOk") return boolean(d.RangeOK);
  if (k == "createdAt") return integer(d.CreatedAt);
  if (k == "retries") return integer(d.Retries);
  if (k == "magnet") return text(d.Magnet);
  if (k == "torrentFile") return text(d.TorrentFile);
  if (k == "infoHash") return text(d.InfoHash);
  if (k == "uploaded") return integer(d.Uploaded);
  if (k == "seedStopped") return boolean(d.SeedStopped);
  if (k == "priority") return integer(d.Priority);
  if (k == "fileId") return text(d.FileID);
  if (k == "btRoot") return text(d.BTRoot);
  return {};
}

Slot segmentSlot(Segment& s, const std::string& k) {
  if (k == "start") return integer(s.Start);
  if (k == "end") return integer(s.End);
  if (k == "done") return integer(s.Done);
  return {};
}

}  // namespace bdx
