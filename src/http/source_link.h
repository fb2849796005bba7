// Renewing a task's link from the link the browser started from. A download
// the browser reached through redirects (a site's own link that hands out a
// signed address on a download server) keeps both links. When the final link
// refuses a request (401, 403, 410, or a web page where the file belongs), the
// task asks its source link again, with the browser's cookies for that site,
// for a fresh final link, and carries on with it. Only then does it fail:
// with kSessionExpired when the site itself refuses the session, with
// kLinkExpired when the site still answers but gives no link that works.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "engine/task.h"

namespace bdx {

class HttpClient;
struct HttpGet;
struct HttpResponse;

// What a connection reports when its task's link was refused and the task
// has a source to renew it from: a marker with the refused link. Never shown:
// the connection hands it to SourceLinks::renew, which answers with the real
// outcome.
std::string linkRefusal(const std::string& refusedURL);
// The refused link of such a report; nothing for any other error.
std::optional<std::string> refusedLinkOf(const Error& e);

// Whether `resp` to a request of `d` means its link was refused in a way a
// fresh link from its source may cure.
bool linkRefused(const taskData& d, const HttpResponse& resp, bool expectFile);

// The failures after which asking again brings nothing: the user must go back
// to the browser.
bool needsTheBrowser(const std::string& message);

class SourceLinks {
 public:
  // Builds a request as the task sends all of them, for a record (whose URL,
  // Cookie and Referer are what the request carries).
  using RequestFor = std::function<HttpGet(const taskData&)>;

  // Called by a connection whose request for `failedURL` was refused. Empty
  // when the task now has another link to try (renewed here, or meanwhile by
  // another connection); otherwise the failure to report. One connection of a
  // task asks the source at a time; the others wait for its answer. Changes to
  // the record are saved through `save`.
  Error renew(std::stop_token stop, const TaskPtr& t, const std::string& failedURL, const HttpClient& client,
              const RequestFor& requestFor, const std::function<void()>& save);

  // A link given by a renewal this recently that is refused again has not
  // worked at all: asking once more would only go round in circles.
  static constexpr std::chrono::seconds kFreshFor{10};

 private:
  Error ask(std::stop_token stop, const TaskPtr& t, const std::string& failedURL, const HttpClient& client,
            const RequestFor& requestFor, const std::function<void()>& save);

  struct State {
    bool asking = false;
    std::string askedFor;    // the refused link the latest question was about
    Error outcome;           // and what came of it
    std::string renewedURL;  // the link the last renewal gave
    std::chrono::steady_clock::time_point renewedAt;
  };
  std::mutex mu_;  // a leaf lock; never held while asking
  std::condition_variable_any cv_;
  std::map<std::string, State> byTask_;
};

}  // namespace bdx
