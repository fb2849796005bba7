// Read-only views over all tasks: exported links and piece maps.
#include "engine/manager.h"
#include "base/link_display.h"

namespace bdx {

std::vector<std::string> Manager::ExportLinks() const {
  std::vector<std::string> out;
  for (const auto& t : store_.inOrder()) {
    std::lock_guard tl(t->mu);
    const auto& d = t->data;
    // A magnet link wins over the URL when a task has both, and tasks with neither are left out.
    const std::string& link = d.Magnet.empty() ? d.URL : d.Magnet;
    if (!link.empty()) out.push_back(linkWithoutPassword(link));
  }
  return out;
}

std::optional<std::vector<double>> Manager::PieceMap(const std::string& id, int64_t n) const {
  auto t = getTask(id);
  // An unknown ID gives nullopt, so callers can tell a missing task from an empty map.
  if (!t) return std::nullopt;
  return t->pieceMap(n);
}

}  // namespace bdx
