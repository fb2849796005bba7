// Digests of a partial file while it is written, on a thread of its own: it
// reads the file from its start as far as the bytes are in place without a
// gap, so each byte is read once, mostly while the system still has it in
// memory, and the digest is ready soon after the last byte is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/crypto.h"

namespace bdx {

namespace platform {
class RandomAccessFile;
}

class FileHasher {
 public:
  FileHasher(platform::RandomAccessFile& f, std::vector<platform::DigestAlgo> algos);
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // Bytes [0, onDisk) of the file are written.
  void advance(int64_t onDisk);
  // The digests of the first `length` bytes, lower-case hex in the order of
  // the algorithms; waits until they are read. Call once, after every write.
  Result<std::vector<std::string>> finish(int64_t length, std::stop_token stop);

 private:
  void loop();

  platform::RandomAccessFile& f_;
  std::vector<std::unique_ptr<platform::Digest>> digests_;
  std::mutex mu_;  // a leaf lock
  std::condition_variable_any cv_;
  int64_t target_ = 0, done_ = 0;
  std::string err_;
  bool closing_ = false;
  std::jthread thread_;  // last
};

}  // namespace bdx
