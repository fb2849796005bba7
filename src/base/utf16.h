// UTF-8 <-> UTF-16 for the Windows side of the program: the system speaks
// UTF-16, everything else in the program is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace bdx {

// Bytes that are not valid UTF-8 become U+FFFD.
std::u16string utf8ToUtf16(std::string_view utf8);
// An unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view utf16);

// At most fieldUnits - 1 units of text (the field keeps one for its terminator),
// never ending in the first half of a surrogate pair.
std::u16string cutToField(std::u16string_view text, size_t fieldUnits);

// Lower case for comparing paths the way the system does: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic letters.
std::string lowerForCompare(std::string_view utf8);

}  // namespace bdx
