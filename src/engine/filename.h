// File names: making a safe single name, taking one from a link or a
// Content-Disposition header, and finding a free numbered variant of a path.
#pragma once

#include <optional>
#include <string>

namespace bdx {

// A safe single file name: the last path element, without invisible format
// characters (bidirectional controls, zero-width characters), with control
// characters and <>:"|?* replaced by '_' and a leading '.' by '_' (never a
// hidden file); "." and ".." count as empty.
std::string sanitizeFilename(const std::string& name);

// A name that stays inside its folder when joined to it: one path element, not
// "." or "..". Records read from the state file are checked with it before
// anything named by them is deleted.
bool isPlainFilename(const std::string& name);

// The sanitised last element of a link's decoded path; empty when the link does
// not parse or its path ends in a slash.
std::string filenameFromURL(const std::string& link);

// A download is written under its final name followed by this suffix.
inline constexpr const char* kPartSuffix = ".vtpart";

// The name itself when it fits the file system's limit for one name together
// with kPartSuffix; a longer one is cut at a character boundary, keeping its
// extension (the part from the last '.', when it is short enough to be one).
std::string fitFilename(const std::string& name);

// The first free "stem (k)ext" variant of a path, k = 1, 2, 3, ...
std::string uniquePath(const std::string& path);
// The "stem (k)ext" form of a name ("name (k)" with keepExtension false, as
// for a folder), cut like fitFilename so that it fits with kPartSuffix.
std::string numberedName(const std::string& name, int k, bool keepExtension = true);

// The filename parameter of a Content-Disposition header: the RFC 2231 extended
// form (filename*, also in continuations) takes the place of the plain one.
// Nothing when the header does not parse or has no file name.
std::optional<std::string> contentDispositionFilename(const std::string& header);

// The size after the last '/' of a Content-Range header, or -1.
int64_t contentRangeTotal(const std::string& header);

// Checks the Content-Range of a partial answer to a request from `pos` on, for
// a file of `total` bytes (0 or less: unknown). An answer for another offset,
// or from another version of the file, would put bytes where they do not
// belong: the message says why; nothing when the answer fits (or says nothing).
std::optional<std::string> checkContentRange(const std::string& header, int64_t pos, int64_t total);

}  // namespace bdx
