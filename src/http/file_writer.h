// The one writer of a download's partial file. Connection threads fill
// blocks with what they receive and hand them over; this writer's own thread
// writes them, adjacent ones together in one call, and only then counts them
// into their segments' Done. One thread writing means no two threads contend
// for the file's lock in the file system, which otherwise costs more CPU than
// the transfer itself on a machine with many cores.
//
// The blocks in flight (being filled, queued, being written) never take more
// than a fixed budget of memory: a connection that finds it spent waits for
// the writer, which slows its reading and so the server.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/task.h"

namespace bdx {

namespace platform {
class RandomAccessFile;
}

class FileWriter {
 public:
  static constexpr size_t kBlock = 256 * 1024;

  struct Block {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
    size_t len = 0;
    int64_t offset = 0;    // where data[0] goes in the file
    int64_t segStart = 0;  // the segment whose Done counts it
  };
  using BlockPtr = std::unique_ptr<Block>;

  // `written` runs after each batch is in the file and counted; `onDisk`,
  // when given, with the number of bytes from the file's start that are in
  // the file without a gap.
  FileWriter(TaskPtr t, platform::RandomAccessFile& f, size_t budget, std::function<void()> written,
             std::function<void(int64_t)> onDisk = {});
  ~FileWriter();  // writes what was handed over, then ends its thread
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // An empty block of at least `size` bytes (at most kBlock); waits while the
  // budget is spent. Null when `stop` ends the wait or writing has failed.
  BlockPtr take(size_t size, std::stop_token stop);
  // Hands a filled block over; returns its ticket.
  uint64_t submit(BlockPtr b);
  // Gives back a block that holds nothing.
  void giveBack(BlockPtr b);
  // Waits until every block up to `ticket` is written and counted; false
  // once writing failed.
  bool waitWritten(uint64_t ticket);
  // Why writing failed; empty while it has not.
  std::string error() const;

 private:
  void loop();
  void recycleLocked(BlockPtr b);

  TaskPtr t_;
  platform::RandomAccessFile& f_;
  const size_t budget_;
  std::function<void()> written_;
  std::function<void(int64_t)> onDisk_;

  mutable std::mutex mu_;  // a leaf lock: never held with the task's
  std::condition_variable_any cv_;
  std::vector<BlockPtr> queue_;
  std::vector<BlockPtr> free_;  // full-size blocks for reuse
  size_t inFlight_ = 0;         // capacity of the blocks taken and not yet back
  uint64_t submitted_ = 0, writtenThrough_ = 0;
  std::string err_;
  bool closing_ = false;
  std::jthread thread_;  // last: starts once everything above is set
};

// One connection's side of the writer for one request: gathers what arrives
// for a segment into blocks and hands each over when it is full, when the
// data trickles (a quarter of a second after the last hand-over) or, under a
// speed limit, at once, so progress shows smoothly.
class SegmentWriter {
 public:
  // `segStart` names the segment (its Start) whose Done counts the bytes,
  // `pos` is where the first byte goes; `limited` tells whether a speed
  // limit is in force now.
  SegmentWriter(FileWriter& w, int64_t segStart, int64_t pos, std::function<bool()> limited,
                std::stop_token stop);
  ~SegmentWriter();

  bool add(const char* data, size_t n);
  // Hands over what is gathered and waits until all of it is counted.
  bool flush();
  const std::string& error() const { return err_; }
  // Where the next byte handed in goes.
  int64_t position() const { return pos_; }

 private:
  bool handOver();

  FileWriter& w_;
  int64_t segStart_;
  int64_t pos_;
  std::function<bool()> limited_;
  std::stop_token stop_;
  FileWriter::BlockPtr cur_;
  uint64_t last_ = 0;
  std::chrono::steady_clock::time_point lastHandOver_;
  std::string err_;
};

}  // namespace bdx
