// How a task's link is shown: a password in it (ftp://user:secret@host/...)
// is for the server only. The page, exported link lists and messages get the
// link without it; the state file keeps the link as given, so the download
// can go on.
#pragma once

#include <string>

namespace bdx {

// The link with the password of its user part removed ("ftp://user@host/f");
// any other text comes back unchanged.
std::string linkWithoutPassword(const std::string& link);

// A link as a log may keep it: scheme, host (with port) and path, without its
// user part, query and fragment, which may carry passwords, tokens and
// passkeys ("https://h/p?token=x" -> "https://h/p"). A magnet link keeps only
// its info hashes. Any other text comes back unchanged.
std::string linkForLog(const std::string& text);

}  // namespace bdx
