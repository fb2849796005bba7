// Collects a segment's incoming bytes and writes them in large pieces: many
// threads writing small pieces into one file wait on each other inside the
// file system, which costs more CPU than the transfer itself. The segment's
// Done counter grows only with what has been written. Under a speed limit, or
// when data trickles in, every piece is written at once, so progress shows
// smoothly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/task.h"

namespace bdx {

namespace platform {
class RandomAccessFile;
}

class SegmentWriter {
 public:
  // `limited` tells whether a speed limit is in force now; `written` is
  // called after each piece reached the file.
  // `segStart` names the segment (its Start) whose Done counts the bytes.
  SegmentWriter(const TaskPtr& t, platform::RandomAccessFile& f, int64_t segStart, int64_t pos,
                std::function<bool()> limited, std::function<void()> written);

  bool add(const char* data, size_t n);
  bool flush();
  const std::string& error() const { return err_; }
  // Where the next written byte goes.
  int64_t position() const { return pos_; }

  static constexpr size_t kBatch = 256 * 1024;
  // A piece at least this large is written as it came, without a copy.
  static constexpr size_t kDirect = 64 * 1024;

 private:
  bool write(const char* data, size_t n);

  const TaskPtr& t_;
  platform::RandomAccessFile& f_;
  int64_t segStart_;
  int64_t pos_;
  std::function<bool()> limited_;
  std::function<void()> written_;
  std::string buf_;
  std::chrono::steady_clock::time_point lastFlush_;
  std::string err_;
};

}  // namespace bdx
