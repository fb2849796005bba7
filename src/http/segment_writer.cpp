/*
 * Buffers a segment's incoming bytes and writes them to the file at the writer's own position, so
 * the segment's Done grows only with bytes already in the file. add() picks between writing a
 * piece as it came and batching it; flush() writes the batch; write() does the file write, credits
 * Done under the task's lock and calls the `written` callback.
 */
#include "http/segment_writer.h"

#include <mutex>

#include "http/segment_plan.h"
#include "platform/platform.h"

namespace bdx {

SegmentWriter::SegmentWriter(const TaskPtr& t, platform::RandomAccessFile& f, int64_t segStart, int64_t pos,
                             std::function<bool()> limited, std::function<void()> written)
    : t_(t),
      f_(f),
      segStart_(segStart),
      pos_(pos),
      limited_(std::move(limited)),
      written_(std::move(written)),
      lastFlush_(std::chrono::steady_clock::now()) {}

bool SegmentWriter::add(const char* data, size_t n) {
  // A direct write happens only when nothing is buffered, so the file's bytes stay in arrival
  // order.
  const bool direct = buf_.empty() && (limited_() || n >= kDirect);
  if (direct) return write(data, n);
  // The batch never outgrows its first allocation.
  if (buf_.size() + n > kBatch) {
    // With 200 KiB buffered and 100 KiB arriving, the batch is flushed and the 100 KiB piece, at
    // least kDirect, is written directly; a smaller piece starts a new batch.
    if (!flush()) return false;
    if (n >= kDirect) return write(data, n);
  }
  if (buf_.capacity() < kBatch) buf_.reserve(kBatch);
  buf_.append(data, n);
  if (buf_.size() >= kBatch || limited_() ||
      std::chrono::steady_clock::now() - lastFlush_ >= std::chrono::milliseconds(250))
    return flush();
  return true;
}

bool SegmentWriter::flush() {
  // An empty buffer still reports an earlier failed write.
  if (buf_.empty()) return err_.empty();
  bool ok = write(buf_.data(), buf_.size());
  buf_.clear();
  return ok;
}

bool SegmentWriter::write(const char* data, size_t n) {
  if (!f_.writeAt(data, n, pos_, err_)) return false;
  {
    std::lock_guard lk(t_->mu);
    Segment* s = segmentAt(t_->data.Segments, segStart_);
    // The segment is found again by its Start on every write, so a Start no longer in the list
    // stops the writer with an error.
    if (!s) {
      err_ = "分段计划已改变";
      return false;
    }
    s->Done += static_cast<int64_t>(n);
  }
  if (written_) written_();
  pos_ += static_cast<int64_t>(n);
  lastFlush_ = std::chrono::steady_clock::now();
  return true;
}

}  // namespace bdx
