// GitHub acceleration: downloads from GitHub's hosts can go through a public
// download mirror that serves a GitHub link appended to its prefix.
#pragma once

#include <array>
#include <string>

namespace bdx {

// GitHub's hosts for the web site, raw content, release assets and source archives.
inline constexpr std::array<const char*, 4> ghHosts = {
    "github.com",
    "raw.githubusercontent.com",
    "release-assets.githubusercontent.com",
    "codeload.github.com",
};

// The mirror: the task's whole link is appended to this prefix.
inline constexpr const char* ghMirrorPrefix = "https://ghfast.top/";

bool isGHURL(const std::string& link);

// The link a transfer fetches: the mirror's when acceleration is on and the
// link is GitHub's, else the link itself.
std::string effectiveURL(const std::string& link, bool accelerate);

}  // namespace bdx
