// The program's name and version as it reports them.
#pragma once

namespace bdx {

inline constexpr const char* kVersion = "Brindlex v2.0.8";

}  // namespace bdx
