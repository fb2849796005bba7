// HTTP and HTTPS tasks: the probe, the segmented transfer into one partial
// file, and the move to the final name. Owns the HTTP client (rebuilt when the
// proxy settings change) and the global speed limiter.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>

#include "engine/engine_parts.h"
#include "http/limiter.h"
#include "http/source_link.h"

namespace bdx {

class HttpClient;
struct HttpGet;
class Lane;
class SegmentScheduler;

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
  // One connection's lane of a segment, with its attempts.
  Error downloadSegment(const TaskPtr& t, platform::RandomAccessFile& f, SegmentScheduler& sched, Lane& lane,
                        HttpConnection& conn);
  // One request for the rest of one lane: completed flag, or an error.
  Result<bool> fetchSegment(std::stop_token stop, const TaskPtr& t, platform::RandomAccessFile& f, Lane& lane,
                            HttpConnection& conn);
  std::shared_ptr<platform::RandomAccessFile> openPartialFile(const TaskPtr& t, std::string& err);
  void restartSegments(const TaskPtr& t, bool forget);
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
