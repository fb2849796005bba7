/*
 * A background thread reads the file from done_ up to target_, the contiguous length reported
 * through advance, feeding every digest. finish raises the target to the full length and waits for
 * the reader. The progress, target, error and closing flag are shared under mu_, and cv_ wakes
 * both the reader and finish.
 */
#include "http/file_hasher.h"

#include <memory>

#include "platform/platform.h"

namespace bdx {

FileHasher::FileHasher(platform::RandomAccessFile& f, std::vector<platform::DigestAlgo> algos) : f_(f) {
  for (auto a : algos) digests_.push_back(std::make_unique<platform::Digest>(a));
  thread_ = std::jthread([this] { loop(); });
}

FileHasher::~FileHasher() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void FileHasher::advance(int64_t onDisk) {
  {
    std::lock_guard lk(mu_);
    // The target only moves forward, so a smaller report that arrives late cannot pull it back.
    if (onDisk <= target_) return;
    target_ = onDisk;
  }
  cv_.notify_all();
}

void FileHasher::loop() {
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    int64_t at, want;
    {
      std::unique_lock lk(mu_);
      // After an error, the reader sleeps until closing while finish reports err_.
      cv_.wait(lk, [&] { return closing_ || (err_.empty() && done_ < target_); });
      if (closing_) return;
      at = done_;
      // Each read is at most 256 KiB, and the lock is released during the read so advance never
      // waits on I/O.
      want = std::min<int64_t>(target_ - done_, kChunk);
    }
    std::string err;
    const int64_t got = f_.readAt(buf.get(), static_cast<size_t>(want), at, err);
    if (got > 0)
      for (auto& d : digests_) d->update(buf.get(), static_cast<size_t>(got));
    {
      std::lock_guard lk(mu_);
      if (got < 0) err_ = err;
      else if (got == 0) err_ = "read: the file is shorter than its data";
      else done_ += got;
    }
    cv_.notify_all();
  }
}

Result<std::vector<std::string>> FileHasher::finish(int64_t length, std::stop_token stop) {
  advance(length);
  std::unique_lock lk(mu_);
  // wait returns false only when stop is requested before an error or the full length is reached.
  if (!cv_.wait(lk, stop, [&] { return !err_.empty() || done_ >= length; })) return {{}, "操作已取消"};
  if (!err_.empty()) return {{}, err_};
  // The reader is idle from here on: the digests are this thread's now.
  std::vector<std::string> out;
  for (auto& d : digests_) out.push_back(d->finishHex());
  return {out, std::nullopt};
}

}  // namespace bdx
