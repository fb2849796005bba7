// Which files on disk belong to a task. A task works only on what it created:
// its partial file, the file that partial file became when it finished, or
// the content a torrent placed under a root of its own. A name taken on disk
// by anything else (the user's own file, a link someone planted) is never
// written, renamed, moved, hashed or deleted in its place.
#pragma once

#include <string>

#include "engine/task.h"

namespace bdx {

// Anything at all at the path, a dangling link included. A path that cannot
// be looked at (no permission, say) counts as free: creating it fails then.
bool pathTaken(const std::string& path);

// A folder as text without "." parts, ".." detours or a trailing separator.
std::string cleanDir(const std::string& dir);

// The task's own file as it stands on disk now: for a finished HTTP task the
// file it completed, for an unfinished one its partial file. Empty when that
// file is not there as the task left it (gone, replaced, a link) and for
// BitTorrent tasks.
std::string ownFileOf(const taskData& d);
// The task's partial file when it is its own; empty otherwise (and when the
// task is finished).
std::string ownPartialOf(const taskData& d);
// The finished content of a task that is "done": an HTTP task's completed
// file (when still its own), a torrent's root. Empty otherwise.
std::string finishedContentOf(const taskData& d);

// Whether the task may take `name` in its folder for its final and partial
// file: nothing on disk at either path, unless it is the task's own file.
// Other tasks are the caller's concern.
bool nameFreeOnDiskFor(const taskData& d, const std::string& name);

}  // namespace bdx
