// The writes of a download's connections into its one partial file, one at
// a time. Many threads writing into one file contend for the file's lock
// inside the file system, and on a machine with many cores the waiting
// threads spin for it: that cost more CPU than the whole transfer. Taking
// turns at a lock of our own puts a waiting thread to sleep instead, while
// each thread still writes the bytes it has just received, from memory that
// is still close to it. (Handing the bytes to a writer thread of their own
// was measured too: the extra copy, and the bytes crossing to another core,
// cost more than the contention saved.)
//
// A write is counted into its segment's Done only once it is in the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "engine/task.h"

namespace bdx {

namespace platform {
class RandomAccessFile;
}

class FileWriter {
 public:
  // `written` runs after each write is in the file and counted; `onDisk`,
  // when given, with the number of bytes from the file's start that are in
  // the file without a gap.
  FileWriter(TaskPtr t, platform::RandomAccessFile& f, std::function<void()> written,
             std::function<void(int64_t)> onDisk = {});
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Writes the bytes for the segment that starts at `segStart`, at `offset`,
  // which must be where that segment's counted bytes end. False once any
  // write failed or the plan changed under it (see error()).
  bool write(int64_t segStart, int64_t offset, const char* data, size_t n);
  // Why writing failed; empty while it has not.
  std::string error() const;

 private:
  TaskPtr t_;
  platform::RandomAccessFile& f_;
  std::function<void()> written_;
  std::function<void(int64_t)> onDisk_;
  std::mutex turn_;        // held for one write and its count
  mutable std::mutex mu_;  // err_; a leaf lock
  std::string err_;
};

// One connection's side of the writer for one request: small pieces are
// gathered into a batch and written once it is full (or a quarter of a second
// after the last write, when data trickles); a piece of kDirect or more goes
// to the file as it came, without a copy. Under a speed limit every piece is
// written at once, so progress shows smoothly.
class SegmentWriter {
 public:
  // `segStart` names the segment (its Start) whose Done counts the bytes,
  // `pos` is where the first byte goes; `limited` tells whether a speed
  // limit is in force now.
  SegmentWriter(FileWriter& w, int64_t segStart, int64_t pos, std::function<bool()> limited);

  bool add(const char* data, size_t n);
  // Writes what is gathered.
  bool flush();
  const std::string& error() const { return err_; }
  // Where the next byte handed in goes.
  int64_t position() const { return pos_ + static_cast<int64_t>(buf_.size()); }

  static constexpr size_t kBatch = 128 * 1024;
  static constexpr size_t kDirect = 64 * 1024;

 private:
  bool write(const char* data, size_t n);

  FileWriter& w_;
  int64_t segStart_;
  int64_t pos_;  // where the batch goes
  std::function<bool()> limited_;
  std::string buf_;
  std::chrono::steady_clock::time_point lastWrite_;
  std::string err_;
};

}  // namespace bdx
