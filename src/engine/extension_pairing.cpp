/*
 * Keeps approved, pending and refused origin lists and per-browser contact times under one mutex;
 * ask sorts an origin and queues new well-formed ones, approve, refuse and revoke move it between
 * lists, and load and loadContacts restore state-file values.
 */
#include "engine/extension_pairing.h"

#include <algorithm>

namespace bdx {

bool isFirefoxExtensionOrigin(const std::string& origin) {
  static const std::string scheme = "moz-extension://";
  // The scheme is 16 bytes, so a valid origin is exactly 52 bytes long.
  if (origin.size() != scheme.size() + 36 || origin.compare(0, scheme.size(), scheme) != 0) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = origin[scheme.size() + i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Positions 8, 13, 18 and 23 must be dashes; every other position takes only lower-case hex,
    // so an upper-case UUID is refused.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

static bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
static void erase(std::vector<std::string>& v, const std::string& s) { std::erase(v, s); }

ExtensionPairing::Answer ExtensionPairing::ask(const std::string& origin) {
  std::lock_guard lk(mu_);
  if (contains(approved_, origin)) return Answer::Approved;
  if (!isFirefoxExtensionOrigin(origin) || contains(refused_, origin)) return Answer::Refused;
  // A queued origin asking again stays Pending without taking a second slot.
  if (contains(pending_, origin)) return Answer::Pending;
  if (pending_.size() >= kMaxPending) return Answer::TooMany;
  pending_.push_back(origin);
  return Answer::Pending;
}

bool ExtensionPairing::approve(const std::string& origin) {
  if (!isFirefoxExtensionOrigin(origin)) return false;
  std::lock_guard lk(mu_);
  if (!contains(approved_, origin)) {
    // Firefox gives a temporary add-on a new origin each time it is loaded, so
    // the oldest allowed origins are the ones most likely gone.
    if (approved_.size() >= kMaxApproved) approved_.erase(approved_.begin());
    approved_.push_back(origin);
  }
  // Approving lifts an earlier refusal.
  erase(pending_, origin);
  erase(refused_, origin);
  return true;
}

bool ExtensionPairing::refuse(const std::string& origin) {
  if (!isFirefoxExtensionOrigin(origin)) return false;
  std::lock_guard lk(mu_);
  erase(approved_, origin);
  erase(pending_, origin);
  // A refusal also withdraws an approval.
  if (!contains(refused_, origin)) refused_.push_back(origin);
  return true;
}

bool ExtensionPairing::revoke(const std::string& origin) {
  if (!isFirefoxExtensionOrigin(origin)) return false;
  std::lock_guard lk(mu_);
  // The origin lands on no list, so its next ask queues it again.
  erase(approved_, origin);
  erase(pending_, origin);
  return true;
}

bool ExtensionPairing::approved(const std::string& origin) const {
  std::lock_guard lk(mu_);
  return contains(approved_, origin);
}

std::vector<std::string> ExtensionPairing::approvedList() const {
  std::lock_guard lk(mu_);
  return approved_;
}

std::vector<std::string> ExtensionPairing::pendingList() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void ExtensionPairing::load(const std::vector<std::string>& origins) {
  std::lock_guard lk(mu_);
  approved_.clear();
  for (const auto& o : origins)
    if (isFirefoxExtensionOrigin(o) && !contains(approved_, o)) approved_.push_back(o);
  // The newest stand last.
  if (approved_.size() > kMaxApproved) approved_.erase(approved_.begin(), approved_.end() - kMaxApproved);
}

void ExtensionPairing::noteContact(bool firefox, int64_t when) {
  std::lock_guard lk(mu_);
  (firefox ? contacts_.firefox : contacts_.chrome) = when;
}

ExtensionPairing::Contacts ExtensionPairing::contacts() const {
  std::lock_guard lk(mu_);
  return contacts_;
}

void ExtensionPairing::loadContacts(Contacts c) {
  std::lock_guard lk(mu_);
  // Negative times become 0, meaning never.
  contacts_ = {std::max<int64_t>(c.chrome, 0), std::max<int64_t>(c.firefox, 0)};
}

}  // namespace bdx
