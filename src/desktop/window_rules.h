// The rules of the Windows main window that need no window: the bounds file,
// where the window goes on the screen, and what a close does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bdx {

// gui-window.json in the state folder.
struct wvBoundsFile {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;
  bool operator==(const wvBoundsFile&) const = default;
};

// A screen rectangle; right and bottom are exclusive.
struct wvRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
};

inline constexpr int kMinWindowWidth = 900;
inline constexpr int kMinWindowHeight = 580;
// The work area taken when the system cannot tell it.
inline constexpr wvRect kFallbackWorkArea{0, 0, 1920, 1040};

// Saved bounds that may be used: decoded without error and of a sane size.
std::optional<wvBoundsFile> parseBoundsFile(std::string_view text);
// The file's content: one compact JSON object.
std::string boundsFileText(const wvBoundsFile& b);

struct wvPlacement {
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;
  // No saved bounds: the host centres the window and no move follows.
  bool centre = true;
  bool operator==(const wvPlacement&) const = default;
};
wvPlacement placeWindow(const std::optional<wvBoundsFile>& saved, const wvRect& work);

// A close request hides the window to the tray instead of closing it.
bool closeHidesToTray(bool reallyQuit, bool haveManager, bool closeToTraySetting);

// The bounds to write for a window rectangle; nothing while the window is
// minimised, when the rectangle could not be read, or when Windows has parked
// the window off screen.
std::optional<wvBoundsFile> boundsToSave(bool minimised, const std::optional<wvRect>& rect);

}  // namespace bdx
