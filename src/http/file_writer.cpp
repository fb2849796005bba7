#include "http/file_writer.h"

#include <algorithm>

#include "http/segment_plan.h"
#include "platform/platform.h"

namespace bdx {

FileWriter::FileWriter(TaskPtr t, platform::RandomAccessFile& f, size_t budget, std::function<void()> written,
                       std::function<void(int64_t)> onDisk)
    : t_(std::move(t)),
      f_(f),
      budget_(std::max(budget, kBlock)),
      written_(std::move(written)),
      onDisk_(std::move(onDisk)),
      thread_([this] { loop(); }) {}

FileWriter::~FileWriter() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

FileWriter::BlockPtr FileWriter::take(size_t size, std::stop_token stop) {
  // Full-size blocks are kept for reuse: allocations of this size come from
  // the system one by one, and would be handed back and faulted in again.
  const size_t cap = size >= kBlock / 2 ? kBlock : std::max<size_t>(size, 4096);
  std::unique_lock lk(mu_);
  if (!cv_.wait(lk, stop, [&] { return !err_.empty() || inFlight_ + cap <= budget_; })) return nullptr;
  if (!err_.empty()) return nullptr;
  inFlight_ += cap;
  if (cap == kBlock && !free_.empty()) {
    BlockPtr b = std::move(free_.back());
    free_.pop_back();
    b->len = 0;
    return b;
  }
  lk.unlock();
  auto b = std::make_unique<Block>();
  b->data = std::make_unique<char[]>(cap);
  b->cap = cap;
  return b;
}

uint64_t FileWriter::submit(BlockPtr b) {
  uint64_t ticket;
  {
    std::lock_guard lk(mu_);
    ticket = ++submitted_;
    if (!err_.empty()) {
      recycleLocked(std::move(b));
      writtenThrough_ = ticket;
    } else {
      queue_.push_back(std::move(b));
    }
  }
  cv_.notify_all();
  return ticket;
}

void FileWriter::giveBack(BlockPtr b) {
  if (!b) return;
  {
    std::lock_guard lk(mu_);
    recycleLocked(std::move(b));
  }
  cv_.notify_all();
}

void FileWriter::recycleLocked(BlockPtr b) {
  inFlight_ -= b->cap;
  if (b->cap == kBlock) free_.push_back(std::move(b));
}

bool FileWriter::waitWritten(uint64_t ticket) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return writtenThrough_ >= ticket || !err_.empty(); });
  return err_.empty();
}

std::string FileWriter::error() const {
  std::lock_guard lk(mu_);
  return err_;
}

void FileWriter::loop() {
  std::vector<BlockPtr> batch;
  std::vector<platform::RandomAccessFile::Piece> pieces;
  for (;;) {
    uint64_t through;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      batch.swap(queue_);
      through = submitted_;
    }
    // Each segment's blocks arrive in order; sorted by offset, the blocks of
    // one segment stay in that order and neighbours in the file go together.
    std::sort(batch.begin(), batch.end(), [](const BlockPtr& a, const BlockPtr& b) { return a->offset < b->offset; });
    std::string err;
    for (size_t i = 0; i < batch.size() && err.empty();) {
      size_t j = i;
      pieces.clear();
      int64_t end = batch[i]->offset;
      while (j < batch.size() && batch[j]->offset == end) {
        pieces.push_back({batch[j]->data.get(), batch[j]->len});
        end += static_cast<int64_t>(batch[j]->len);
        ++j;
      }
      if (!f_.writeGather(pieces.data(), pieces.size(), batch[i]->offset, err)) break;
      i = j;
    }
    int64_t onDisk = -1;
    if (err.empty()) {
      std::lock_guard tl(t_->mu);
      auto& segs = t_->data.Segments;
      for (const auto& b : batch) {
        Segment* s = segmentAt(segs, b->segStart);
        // Bytes land right after what the segment counts, or the plan changed
        // under the connection that fetched them.
        if (!s || s->Start + s->Done != b->offset) {
          err = "分段计划已改变";
          break;
        }
        s->Done += static_cast<int64_t>(b->len);
      }
      if (onDisk_) {
        onDisk = 0;
        for (const auto& s : segs) {
          if (s.Start != onDisk) break;
          onDisk += s.Done;
          if (!s.complete()) break;
        }
      }
    }
    if (err.empty()) {
      if (written_) written_();
      if (onDisk_) onDisk_(onDisk);
    }
    {
      std::lock_guard lk(mu_);
      for (auto& b : batch) recycleLocked(std::move(b));
      if (!err.empty() && err_.empty()) err_ = err;
      writtenThrough_ = through;
    }
    batch.clear();
    cv_.notify_all();
  }
}

SegmentWriter::SegmentWriter(FileWriter& w, int64_t segStart, int64_t pos, std::function<bool()> limited,
                             std::stop_token stop)
    : w_(w),
      segStart_(segStart),
      pos_(pos),
      limited_(std::move(limited)),
      stop_(std::move(stop)),
      lastHandOver_(std::chrono::steady_clock::now()) {}

SegmentWriter::~SegmentWriter() { w_.giveBack(std::move(cur_)); }

bool SegmentWriter::handOver() {
  if (!cur_ || cur_->len == 0) return true;
  last_ = w_.submit(std::move(cur_));
  lastHandOver_ = std::chrono::steady_clock::now();
  return true;
}

bool SegmentWriter::add(const char* data, size_t n) {
  const bool limited = limited_();
  while (n > 0) {
    if (!cur_) {
      cur_ = w_.take(limited ? n : FileWriter::kBlock, stop_);
      if (!cur_) {
        err_ = w_.error();
        if (err_.empty()) err_ = "操作已取消";
        return false;
      }
      cur_->offset = pos_;
      cur_->segStart = segStart_;
    }
    const size_t k = std::min(n, cur_->cap - cur_->len);
    std::copy_n(data, k, cur_->data.get() + cur_->len);
    cur_->len += k;
    pos_ += static_cast<int64_t>(k);
    data += k;
    n -= k;
    if (cur_->len == cur_->cap) handOver();
  }
  if (limited || std::chrono::steady_clock::now() - lastHandOver_ >= std::chrono::milliseconds(250)) handOver();
  return true;
}

bool SegmentWriter::flush() {
  handOver();
  if (last_ && !w_.waitWritten(last_)) {
    err_ = w_.error();
    return false;
  }
  return err_.empty();
}

}  // namespace bdx
