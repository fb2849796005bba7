/*
 * Turns a task's stored data into what the torrent engine takes. extraTrackers splits the
 * newline-separated Trackers text, choiceOf bundles the file picks, hold and order with it, and
 * wantedTotal sums the lengths of the files not skipped.
 */
#include "bt/bt_choice.h"

#include "base/strutil.h"
#include "base/url.h"
#include "engine/torrent_details.h"

namespace bdx {

std::vector<std::string> extraTrackers(const taskData& d) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets the text after the last newline count. Blank lines are dropped, so an empty
  // Trackers gives no URL.
  while (start <= d.Trackers.size()) {
    size_t nl = d.Trackers.find('\n', start);
    if (nl == std::string::npos) nl = d.Trackers.size();
    std::string line = trim(d.Trackers.substr(start, nl - start));
    if (!line.empty()) out.push_back(line);
    start = nl + 1;
  }
  return out;
}

BTChoice choiceOf(const taskData& d) {
  BTChoice c;
  c.filePicks = filePicks(d.FilePrio, d.FilePrio.size());
  c.hold = d.PickFiles;
  c.sequential = d.Sequential;
  c.trackers = extraTrackers(d);
  return c;
}

int64_t wantedTotal(const taskData& d, const InfoDict& info) {
  // Picks are sized to the metadata's file count, one per file.
  auto picks = filePicks(d.FilePrio, info.fileLengths.size());
  int64_t sum = 0;
  for (size_t i = 0; i < info.fileLengths.size(); ++i)
    if (picks[i] != static_cast<int>(FilePick::Skip)) sum += info.fileLengths[i];
  return sum;
}

bool isTrackerURL(const std::string& url) {
  if (url.empty() || url.size() > 2048 || hasControlChars(url)) return false;
  for (const char* scheme : {"http://", "https://", "udp://"}) {
    if (!startsWithFold(url, scheme)) continue;
    std::string rest = url.substr(std::string(scheme).size());
    size_t end = rest.find_first_of("/?#");
    std::string host = rest.substr(0, end);
    return !host.empty() && host.find(' ') == std::string::npos;
  }
  return false;
}

}  // namespace bdx
