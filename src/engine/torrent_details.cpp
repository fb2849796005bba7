/*
 * Decodes FilePrio, one digit per file, into FilePick values.
 */
#include "engine/torrent_details.h"

namespace bdx {

std::vector<int> filePicks(const std::string& filePrio, size_t n) {
  std::vector<int> out(n, static_cast<int>(FilePick::Normal));
  for (size_t i = 0; i < n && i < filePrio.size(); ++i) {
    char c = filePrio[i];
    // Other characters keep Normal: "2x0" for four files gives 2, 1, 0, 1.
    if (c >= '0' && c <= '2') out[i] = c - '0';
  }
  return out;
}

bool anySkipped(const std::string& filePrio) { return filePrio.find('0') != std::string::npos; }

}  // namespace bdx
