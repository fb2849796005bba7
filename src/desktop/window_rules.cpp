/*
 * Decodes and writes the saved bounds as one JSON object with x, y, w and h, and places the window
 * from those bounds or from a default size. parseBoundsFile and boundsToSave both drop bounds that
 * placeWindow should not get, and placeWindow then clamps what is left into the work area.
 */
#include "desktop/window_rules.h"

#include <algorithm>

#include "base/json_fields.h"

namespace bdx {

std::optional<wvBoundsFile> parseBoundsFile(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  // A JSON null gives an all-zero record, which always fails the size check below because W and H
  // are 0.
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  wvBoundsFile b;
  if (j.is_object()) {
    // A key of another type is a decoding error, which makes the whole file unusable.
    auto read = [&](const char* key, int64_t& out) {
      auto it = j.find(key);
      // A missing or null key keeps that field at 0.
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_number_integer()) return false;
      // An unsigned value above INT64_MAX would wrap when read as int64_t, so it is refused.
      if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
      out = it->get<int64_t>();
      return true;
    };
    if (!read("x", b.X) || !read("y", b.Y) || !read("w", b.W) || !read("h", b.H)) return std::nullopt;
  }
  // For example, w 1000 and h 700 pass, while w 899 or h 4321 are refused.
  if (b.W < kMinWindowWidth || b.W > 7680 || b.H < kMinWindowHeight || b.H > 4320) return std::nullopt;
  return b;
}

std::string boundsFileText(const wvBoundsFile& b) {
  ojson j = ojson::object();
  j["x"] = b.X;
  j["y"] = b.Y;
  j["w"] = b.W;
  j["h"] = b.H;
  return j.dump();
}

wvPlacement placeWindow(const std::optional<wvBoundsFile>& saved, const wvRect& work) {
  const int64_t L = work.Left, T = work.Top, R = work.Right, B = work.Bottom;
  const int64_t WA = R - L, HA = B - T;
  wvPlacement p;
  if (saved) {
    const int64_t w = saved->W, h = saved->H;
    int64_t x = std::max(saved->X, L);
    // Pulled back so the right edge fits: in a work area 0..1920, x 1500 with w 600 becomes 1320,
    // and w 2000 ends up at -80, which the test below turns into left 0 and width 1920.
    if (x + w > R) x = R - w;
    int64_t y = std::max(saved->Y, T);
    if (y + h > B) y = B - h;
    // Wider or taller than the work area: take all of it from its edge.
    if (x < L) p.left = L, p.width = WA;
    else p.left = x, p.width = w;
    if (y < T) p.top = T, p.height = HA;
    else p.top = y, p.height = h;
    p.centre = false;
    return p;
  }
  // In a 1920 by 1040 work area this gives 1497 wide and 873 high, both above the minimums.
  int64_t width = std::min<int64_t>(WA * 78 / 100, 1800);
  int64_t height = std::min<int64_t>(HA * 84 / 100, 1100);
  // For a 1024-wide area, 78% is 798, which is raised to 900; at 915 or less the percentage
  // stands, and the cap below keeps it within the area.
  if (width < kMinWindowWidth && WA > 915) width = kMinWindowWidth;
  if (height < kMinWindowHeight && HA > 595) height = kMinWindowHeight;
  p.width = std::min(width, WA);
  p.height = std::min(height, HA);
  p.centre = true;
  return p;
}

bool closeHidesToTray(bool reallyQuit, bool haveManager, bool closeToTraySetting) {
  return !reallyQuit && haveManager && closeToTraySetting;
}

std::optional<wvBoundsFile> boundsToSave(bool minimised, const std::optional<wvRect>& rect) {
  if (minimised || !rect) return std::nullopt;
  if (rect->Left < -10000 || rect->Top < -10000) return std::nullopt;
  // Both sides are widened to int64_t before subtracting, so extreme int32 edges cannot overflow.
  return wvBoundsFile{rect->Left, rect->Top, int64_t(rect->Right) - rect->Left, int64_t(rect->Bottom) - rect->Top};
}

}  // namespace bdx
