// A byte count as the short text shown in messages ("1.50 KB").
#pragma once

#include <cstdint>
#include <string>

namespace bdx {

// "未知" below 0, "%d B" below 1024, else two decimals and the unit K, M, G, T, P or E.
std::string humanSize(int64_t n);

}  // namespace bdx
