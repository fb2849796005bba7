// Text at the Win32 boundary: every call takes UTF-16, the program holds UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bdx::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The text for a zero-terminated Win32 string; nothing when it holds a NUL,
// which the system would silently cut there.
std::optional<std::wstring> widenNoNul(std::string_view utf8);
// The system's message for a Win32 error code, trimmed.
std::string lastErrorText(unsigned long code);

}  // namespace bdx::win
