// The browser's downloads on their way to the program. The extension lets the
// browser's own download run while it asks the program to take the link over;
// the program probes the link with the browser's session and, only when that
// works, prepares a task (probed, named, not in the list) and answers with a
// token. The browser's download is cancelled only after the extension has
// committed the token and the task is in the list. A token nobody commits in
// time (the extension gave up waiting, the browser finished first) is dropped
// with its task, so one click never fetches a file twice.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/task.h"

namespace bdx {

class TakeoverDesk {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a prepared task waits for its commit, and how long after the
  // commit its token may still take it back (the browser finished first).
  static constexpr std::chrono::seconds kWaitForCommit{30};
  static constexpr std::chrono::seconds kTakeBackFor{120};
  static constexpr size_t kMaxWaiting = 32;

  // Keeps a prepared task; answers its token, or empty when too many wait.
  std::string offer(TaskPtr prepared);
  // The prepared task of `token`, once: a second commit, an unknown or an
  // expired token get null.
  TaskPtr commit(const std::string& token);
  struct Dropped {
    bool known = false;
    std::string committedID;  // the task in the list, when the token was committed
  };
  // Forgets the token; a committed one names its task for the caller to remove.
  Dropped drop(const std::string& token);

 private:
  struct Entry {
    std::string token;
    TaskPtr prepared;  // until committed
    std::string id;    // the task's
    bool committed = false;
    Clock::time_point until;
  };
  void prune(Clock::time_point now);
  std::mutex mu_;  // a leaf lock
  std::vector<Entry> entries_;
};

}  // namespace bdx
