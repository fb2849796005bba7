/*
 * FileWriter serialises writes from every connection of a task into one file under turn_. After
 * each write, it advances the owning segment's Done count under the task's lock. SegmentWriter
 * belongs to one connection's segment, tracks its next offset and batches small chunks before
 * handing them to FileWriter. The first failure is stored, and every later write is refused. The
 * callbacks run after turn_ is released.
 */
#include "http/file_writer.h"

#include "http/segment_plan.h"
#include "platform/platform.h"

namespace bdx {

FileWriter::FileWriter(TaskPtr t, platform::RandomAccessFile& f, std::function<void()> written,
                       std::function<void(int64_t)> onDisk)
    : t_(std::move(t)), f_(f), written_(std::move(written)), onDisk_(std::move(onDisk)) {}

std::string FileWriter::error() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool FileWriter::write(int64_t segStart, int64_t offset, const char* data, size_t n) {
  std::string err;
  int64_t onDisk = -1;
  {
    std::lock_guard turn(turn_);
    if (!error().empty()) return false;
    if (f_.writeAt(data, n, offset, err)) {
      std::lock_guard tl(t_->mu);
      auto& segs = t_->data.Segments;
      Segment* s = segmentAt(segs, segStart);
      // Bytes land right after what their segment counts, or the plan changed
      // under the connection that fetched them.
      if (!s || s->Start + s->Done != offset) {
        err = "分段计划已改变";
      } else {
        s->Done += static_cast<int64_t>(n);
        if (onDisk_) {
          // The contiguous prefix walks the segments in stored order while each starts where the
          // previous ended. A complete segment continues the walk, and an incomplete one adds its
          // Done and stops. For example, [0,100) done 100 and [100,200) done 40 give 140.
          onDisk = 0;
          for (const auto& seg : segs) {
            if (seg.Start != onDisk) break;
            onDisk += seg.Done;
            if (!seg.complete()) break;
          }
        }
      }
    }
    if (!err.empty()) {
      std::lock_guard lk(mu_);
      err_ = err;
      return false;
    }
  }
  // These run outside turn_, so a slow callback does not hold up other connections' writes.
  if (written_) written_();
  if (onDisk_) onDisk_(onDisk);
  return true;
}

SegmentWriter::SegmentWriter(FileWriter& w, int64_t segStart, int64_t pos, std::function<bool()> limited)
    : w_(w), segStart_(segStart), pos_(pos), limited_(std::move(limited)), lastWrite_(std::chrono::steady_clock::now()) {}

bool SegmentWriter::write(const char* data, size_t n) {
  if (!w_.write(segStart_, pos_, data, n)) {
    err_ = w_.error();
    return false;
  }
  pos_ += static_cast<int64_t>(n);
  lastWrite_ = std::chrono::steady_clock::now();
  return true;
}

bool SegmentWriter::add(const char* data, size_t n) {
  const bool limited = limited_();
  // The data goes straight through when nothing is buffered and either the rate limit applies or
  // the chunk is at least kDirect.
  if (buf_.empty() && (limited || n >= kDirect)) return write(data, n);
  // The batch never outgrows its first allocation.
  if (buf_.size() + n > kBatch) {
    if (!flush()) return false;
    if (n >= kDirect) return write(data, n);
  }
  if (buf_.capacity() < kBatch) buf_.reserve(kBatch);
  buf_.append(data, n);
  // The buffer is flushed when full, when limited, or when 250 ms have passed since the last
  // write, so progress on a slow connection does not stall.
  if (buf_.size() >= kBatch || limited || std::chrono::steady_clock::now() - lastWrite_ >= std::chrono::milliseconds(250))
    return flush();
  return true;
}

bool SegmentWriter::flush() {
  // With an empty buffer, the result is just the earlier state: false once a write has failed.
  if (buf_.empty()) return err_.empty();
  const bool ok = write(buf_.data(), buf_.size());
  // The buffer is cleared even on failure, since FileWriter refuses every later write anyway.
  buf_.clear();
  return ok;
}

}  // namespace bdx
