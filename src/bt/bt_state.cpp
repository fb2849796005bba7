/*
 * Keeps one task's torrent handle behind its own mutex: get and set read or replace it, while
 * dropIf and take clear it. btDrop runs only after that lock is released. btHandleOf and
 * takeAndDrop first copy the task's state pointer under the task lock.
 */
#include "bt/bt_state.h"

#include "bt/bt_engine.h"

namespace bdx {

BTHandlePtr btState::get() {
  std::lock_guard lk(mu);
  return tor;
}

void btState::set(BTHandlePtr h) {
  std::lock_guard lk(mu);
  tor = std::move(h);
}

void btState::dropIf(const BTHandlePtr& h) {
  {
    std::lock_guard lk(mu);
    if (!h || tor != h) return;
    tor.reset();
  }
  btDrop(*h);
}

BTHandlePtr btState::take() {
  std::lock_guard lk(mu);
  return std::exchange(tor, nullptr);
}

BTHandlePtr btHandleOf(const TaskPtr& t) {
  std::shared_ptr<btState> st;
  {
    std::lock_guard lk(t->mu);
    st = t->bt;
  }
  return st ? st->get() : nullptr;
}

void takeAndDrop(const TaskPtr& t) {
  std::shared_ptr<btState> st;
  {
    std::lock_guard lk(t->mu);
    st = t->bt;
  }
  if (!st) return;
  // take clears the handle before it is dropped, so two concurrent callers never drop the same
  // handle.
  if (auto h = st->take()) btDrop(*h);
}

}  // namespace bdx
