// Which Firefox extensions may hand downloads to the program. A Firefox
// extension's origin (moz-extension://<uuid>) is chosen at random when it is
// installed, so it cannot be known in advance: the extension asks once, the
// user allows or refuses it on the page, and allowed origins are kept in the
// state file until the user revokes them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace bdx {

// Whether `origin` has the exact form of a Firefox extension origin:
// "moz-extension://" and a lower-case UUID (8-4-4-4-12 hexadecimal digits).
bool isFirefoxExtensionOrigin(const std::string& origin);

class ExtensionPairing {
 public:
  // The most origins kept waiting (more are turned away) and allowed (a new
  // one takes the place of the oldest).
  static constexpr size_t kMaxPending = 16;
  static constexpr size_t kMaxApproved = 64;

  enum class Answer { Pending, Approved, Refused, TooMany };
  // An extension asks: allowed and refused origins get their answer, any other
  // joins the requests the page shows (at most kMaxPending at a time).
  Answer ask(const std::string& origin);
  // The user's choices. Each returns false when the origin is not a Firefox
  // extension origin.
  // Refusing lasts until the program ends, so a refused extension does not
  // ask again and again; revoking forgets the origin altogether.
  bool approve(const std::string& origin);
  bool refuse(const std::string& origin);
  bool revoke(const std::string& origin);

  bool approved(const std::string& origin) const;
  std::vector<std::string> approvedList() const;
  std::vector<std::string> pendingList() const;
  // The allowed origins as loaded from the state file, oldest first; malformed
  // ones are dropped, and the oldest beyond kMaxApproved.
  void load(const std::vector<std::string>& origins);

  // When Brindlex's extension last reached the program, per browser (Unix
  // seconds, 0 for never), so the page can say whether one is installed.
  // Kept in the state file with the next save.
  struct Contacts {
    int64_t chrome = 0;   // the Chrome and Edge form
    int64_t firefox = 0;  // an allowed Firefox origin
  };
  void noteContact(bool firefox, int64_t when);
  Contacts contacts() const;
  void loadContacts(Contacts c);

 private:
  mutable std::mutex mu_;  // a leaf lock
  std::vector<std::string> approved_, pending_, refused_;
  Contacts contacts_;
};

}  // namespace bdx
