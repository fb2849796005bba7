// What the properties of a torrent task show, and the user's choices for it:
// files and their priorities, the order of pieces, extra trackers.
#include <algorithm>

#include "bt/bt_choice.h"
#include "bt/bt_content.h"
#include "bt/bt_runner.h"
#include "bt/bt_state.h"
#include "engine/state_saver.h"
#include "engine/task_store.h"

namespace bdx {

void BtRunner::applyChoice(const TaskPtr& t, const BTHandle& h) {
  std::lock_guard one(choiceMu_);
  const taskData d = t->snapshot();
  // A torrent downloaded whole in the usual order takes the plain path.
  if (d.FilePrio.empty() && !d.PickFiles && !d.Sequential) btDownloadAll(h);
  else btApplyChoice(h, choiceOf(d));
}

std::optional<InfoDict> BtRunner::infoOf(const TaskPtr& t) {
  if (auto h = btHandleOf(t))
    if (auto info = btInfoOf(*h)) return info;
  return storedInfoOf(parts_.stateDir, t->snapshot());
}

Result<std::vector<TorrentFileRow>> BtRunner::filesOf(const TaskPtr& t) {
  auto info = infoOf(t);
  if (!info) return {{}, "文件列表还未知（正在获取元数据）"};
  std::vector<int64_t> progress;
  if (auto h = btHandleOf(t)) progress = btFileProgress(*h);
  const taskData d = t->snapshot();
  auto picks = filePicks(d.FilePrio, info->fileLengths.size());
  std::vector<TorrentFileRow> rows;
  rows.reserve(info->fileLengths.size());
  for (size_t i = 0; i < info->fileLengths.size(); ++i) {
    TorrentFileRow r;
    r.path = info->filePaths[i].empty() ? d.Filename : info->filePaths[i];
    r.size = info->fileLengths[i];
    // Out of the client a finished task holds every wanted file whole.
    r.done = i < progress.size() ? progress[i]
             : d.Status == status::Done && picks[i] != 0 ? r.size
                                                          : -1;
    r.priority = picks[i];
    rows.push_back(std::move(r));
  }
  return {std::move(rows), std::nullopt};
}

Error BtRunner::chooseFiles(const TaskPtr& t, const std::vector<int>& picks) {
  auto info = infoOf(t);
  if (!info) return std::string("文件列表还未知（正在获取元数据）");
  if (picks.size() != info->fileLengths.size()) return std::string("文件数量不符");
  std::string prio;
  bool any = false;
  for (int p : picks) {
    if (p < 0 || p > 2) return std::string("优先级只能是 0（不下载）、1（普通）或 2（高）");
    any = any || p != 0;
    prio += static_cast<char>('0' + p);
  }
  if (!any) return std::string("至少要选择一个文件");
  {
    std::lock_guard lk(t->mu);
    // A finished torrent seeds what it has; fetching more would need a
    // download it is no longer in the queue for.
    if (t->data.Status == status::Done) return std::string("已完成的任务不能更改文件选择");
    // All at normal is the same as no choice.
    t->data.FilePrio = prio.find_first_not_of('1') == std::string::npos ? "" : prio;
    t->data.PickFiles = false;
    t->data.Total = wantedTotal(t->data, *info);
  }
  parts_.saver.save();
  if (auto h = btHandleOf(t)) applyChoice(t, *h);
  return std::nullopt;
}

std::vector<TorrentPeerRow> BtRunner::peersOf(const TaskPtr& t) {
  if (auto h = btHandleOf(t)) return btPeersOf(*h);
  return {};
}

std::vector<TorrentTrackerRow> BtRunner::trackersOf(const TaskPtr& t) {
  if (auto h = btHandleOf(t)) return btTrackersOf(*h);
  // Out of the client: the extra ones the user added, never contacted here.
  std::vector<TorrentTrackerRow> out;
  for (const auto& url : extraTrackers(t->snapshot())) {
    TorrentTrackerRow r;
    r.url = url;
    r.state = "not contacted";
    out.push_back(std::move(r));
  }
  return out;
}

TorrentPieces BtRunner::piecesOf(const TaskPtr& t) {
  if (auto h = btHandleOf(t)) return btPiecesOf(*h);
  return {};
}

Error BtRunner::setSequential(const TaskPtr& t, bool on) {
  {
    std::lock_guard lk(t->mu);
    if (t->data.Sequential == on) return std::nullopt;
    t->data.Sequential = on;
  }
  parts_.saver.save();
  if (auto h = btHandleOf(t)) {
    std::lock_guard one(choiceMu_);
    btSetSequential(*h, on);
  }
  return std::nullopt;
}

Result<int64_t> BtRunner::addTrackers(const TaskPtr& t, const std::vector<std::string>& urls) {
  std::vector<std::string> fresh;
  {
    std::lock_guard lk(t->mu);
    std::vector<std::string> have = extraTrackers(t->data);
    for (const auto& u : urls) {
      if (!isTrackerURL(u)) return {0, "不是有效的 Tracker 地址: " + u};
      if (std::find(have.begin(), have.end(), u) != have.end()) continue;
      if (std::find(fresh.begin(), fresh.end(), u) != fresh.end()) continue;
      fresh.push_back(u);
    }
    if (have.size() + fresh.size() > 200) return {0, "Tracker 太多（每个任务最多 200 个）"};
    for (const auto& u : fresh) {
      if (!t->data.Trackers.empty()) t->data.Trackers += '\n';
      t->data.Trackers += u;
    }
  }
  if (fresh.empty()) return {0, std::nullopt};
  parts_.saver.save();
  if (auto h = btHandleOf(t)) btAddTrackers(*h, fresh);
  return {static_cast<int64_t>(fresh.size()), std::nullopt};
}

}  // namespace bdx
