// HTTP and HTTPS tasks: the probe, the segmented transfer into one partial
// file, and the move to the final name. Owns the HTTP client (rebuilt when the
// proxy settings change) and the global speed limiter.
#pragma once

#include <memory>
#include <optional>
#include <vector>
#include <mutex>
#include <stop_token>

#include "engine/engine_parts.h"
#include "http/limiter.h"
#include "http/source_link.h"
#include "platform/crypto.h"

namespace bdx {

class HttpClient;
class HttpConnection;
struct HttpGet;
class Lane;
class SegmentScheduler;
class FileHasher;
struct Checksum;
struct PublishedCandidate;

namespace platform {
class RandomAccessFile;
}

class HttpRunner : public HttpTasks {
 public:
  explicit HttpRunner(const EngineParts& parts);
  ~HttpRunner() override;

  void run(std::stop_token stop, const TaskPtr& t) override;
  Error probe(std::stop_token stop, const TaskPtr& t) override;
  Result<int64_t> remoteSize(std::stop_token stop, const taskData& task) override;
  void settingsChanged(const Settings& s) override;

  Limiter& limiter() { return limiter_; }

 private:
  // What the connections of one run share (http_runner.cpp).
  struct RunState;
  enum class Transfer { Done, Failed, Stopped, ServerChanged };
  // One pass over the task's segments with one partial file: probes first
  // when needed; on Done the file is complete, checked and in place.
  Transfer transfer(std::stop_token stop, const TaskPtr& t);
  // One connection's lane of a segment, with its attempts.
  Error downloadSegment(RunState& run, const TaskPtr& t, SegmentScheduler& sched, Lane& lane, HttpConnection& conn);
  // One request for the rest of one lane, asking If-Range in `ifRangeForm`
  // (an IfRangeForm): completed flag, or an error.
  Result<bool> fetchSegment(RunState& run, std::stop_token stop, const TaskPtr& t, Lane& lane, HttpConnection& conn,
                            int ifRangeForm);
  std::shared_ptr<platform::RandomAccessFile> openPartialFile(const TaskPtr& t, std::string& err);
  void restartSegments(const TaskPtr& t, bool forget);
  // The file on the server is another version now: the task forgets what it
  // has and starts again from its first byte.
  void startOver(const TaskPtr& t, const std::string& why);

  // The finished file against every digest there is for it (the user's, the
  // server's, else one published beside the link): nothing when it passes
  // (or there is nothing to check), else the failure message, with
  // `mismatch` set when the file is not the one described (not when it could
  // not be read). The task's Check says what was found. `running` holds the
  // digests of `runningAlgos` taken while the file was written.
  Error checkFinished(std::stop_token stop, const TaskPtr& t, platform::RandomAccessFile& f, FileHasher* running,
                      const std::vector<platform::DigestAlgo>& runningAlgos, int64_t length, bool& mismatch);
  // The first published checksum beside the task's link that names its file.
  struct Published;
  std::optional<Published> findPublished(std::stop_token stop, const taskData& d);
  std::shared_ptr<const HttpClient> client() const;
  // The link to fetch and the user agent, from the settings now in force.
  std::string linkFor(const std::string& link) const;
  std::string userAgent() const;
  // A GET of the task's link as the task sends every request: the settings'
  // mirror and user agent, or the browser's user agent, referrer and cookies.
  HttpGet requestFor(const taskData& d) const;

  EngineParts parts_;
  Limiter limiter_;
  SourceLinks sources_;
  mutable std::mutex clientMu_;  // a leaf lock
  std::shared_ptr<const HttpClient> client_;
};

}  // namespace bdx
