/*
 * Converts between the program's UTF-8 and the UTF-16 that Win32 calls take, through the
 * utf8ToUtf16 and utf16ToUtf8 helpers, and turns Win32 error codes into text that reads
 * mid-sentence.
 */
#include "platform/windows/wintext.h"

#include <windows.h>

#include "base/strutil.h"
#include "base/utf16.h"

namespace bdx::win {

// The casts in widen and narrow rely on this, since both types then hold one UTF-16 unit.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring widen(std::string_view utf8) {
  std::u16string u = utf8ToUtf16(utf8);
  return std::wstring(reinterpret_cast<const wchar_t*>(u.data()), u.size());
}

std::string narrow(std::wstring_view w) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

std::optional<std::wstring> widenNoNul(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  return widen(utf8);
}

// A system text "Access is denied." ends as "access is denied": the period is dropped, and the
// first letter is lowered unless the second is a capital too. Code 12345 with no text gives "error
// 12345".
std::string lastErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = trim(narrow(std::wstring_view(buf, n)));
  if (buf) LocalFree(buf);
  if (text.empty()) text = strf("error %lu", code);
  // Our messages read the system's mid-sentence, without its final period.
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace bdx::win
