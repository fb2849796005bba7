/*
 * Holds prepared tasks under random tokens in one list guarded by mu_. Every call first prunes
 * entries whose time has passed: an uncommitted entry lives for kWaitForCommit and then disappears
 * with its task. After a commit, the entry stays for kTakeBackFor, so drop can still name the task
 * that was moved into the list.
 */
#include "engine/takeover_desk.h"

#include <algorithm>

#include "base/strutil.h"
#include "platform/crypto.h"

namespace bdx {

void TakeoverDesk::prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) { return e.until <= now; });
}

std::string TakeoverDesk::offer(TaskPtr prepared) {
  std::string id;
  {
    // The ID is copied under the task's own lock before mu_ is taken, so the two locks are never
    // held together.
    std::lock_guard tl(prepared->mu);
    id = prepared->data.ID;
  }
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  prune(now);
  // Only uncommitted entries count toward kMaxWaiting; committed ones waiting out their take-back
  // time do not.
  const auto waiting = std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.prepared; });
  if (static_cast<size_t>(waiting) >= kMaxWaiting) return "";
  Entry e{hexLower(platform::randomBytes(16)), std::move(prepared), std::move(id), false, now + kWaitForCommit};
  entries_.push_back(e);
  return e.token;
}

TaskPtr TakeoverDesk::commit(const std::string& token) {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  prune(now);
  for (auto& e : entries_) {
    if (e.token != token || !e.prepared) continue;
    TaskPtr t = std::move(e.prepared);
    // The reset guarantees the pointer is null, so a second commit of the same token fails the
    // `!e.prepared` test.
    e.prepared.reset();
    e.committed = true;
    e.until = now + kTakeBackFor;
    return t;
  }
  return nullptr;
}

TakeoverDesk::Dropped TakeoverDesk::drop(const std::string& token) {
  std::lock_guard lk(mu_);
  prune(Clock::now());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->token != token) continue;
    // A token that was never committed returns no ID, because its task never entered the list.
    Dropped d{true, it->committed ? it->id : ""};
    entries_.erase(it);
    return d;
  }
  return {};
}

}  // namespace bdx
