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

}  // namespace bdx
