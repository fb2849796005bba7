// The operations that both builds provide under the same names with their own
// bodies. Platform-neutral code reaches the system only through this header,
// desktop.h and crypto.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bdx::platform {

namespace fs = std::filesystem;

// Paths travel as UTF-8 text everywhere else; these are the only conversions.
fs::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const fs::path& p);

std::optional<fs::path> executablePath();
fs::path homeDir();
int processId();

// The system's text for an error number, in lower case where the system
// capitalises it ("no such file or directory").
std::string errnoText(int err);

// Starts a program with an argument vector (never through a shell) and does not
// wait for it; true when it was started. argv[0] is looked up on PATH.
bool spawnDetached(const std::vector<std::string>& argv);

struct ProgramResult {
  bool started = false;
  int exitCode = -1;   // -1 when it did not end normally
  std::string output;  // standard output (and standard error when merged)
  std::string error;   // why it did not start, or "exit status N" when that is not 0
};
// Runs a program with an argument vector (its window hidden where programs
// have one), waits for it and captures its standard output, with standard
// error in the same stream when mergeStderr is set.
ProgramResult runProgram(const std::vector<std::string>& argv, bool mergeStderr = false);

// Termination signals are taken by the main thread only: block them first thing
// in main, before any thread exists, then wait for one at the end of start-up.
void blockTerminationSignals();
void waitForTerminationSignal();
// Ends waitForTerminationSignal as a termination signal would.
void requestTermination();

// The identity of a file on its volume, as text: device and inode on Linux,
// volume serial number and file index on Windows, followed by what a new file
// that gets the same number cannot keep: the inode's generation (Linux, where
// the file system keeps one) and its birth time, or on a Linux file system
// that keeps none its change time; on Windows its creation time, compared as
// a change time (Wine reports the change time for it). Empty when the path
// names no regular file itself (missing, a folder, a symbolic link or other
// reparse point: never the thing a link points to).
std::string fileIdentity(const std::string& path);

// Whether a file's identity now is the one recorded. A record of an older
// version (number only) matches its number. A change time moves with every
// write and with renames and attribute changes: it counts only with
// `sinceLastWrite`, for a file that nothing but its own task touched since the
// identity was recorded after the task's last write.
bool sameFileIdentity(const std::string& recorded, const std::string& now, bool sinceLastWrite);

// A file written at absolute offsets by several threads at once. It is only
// ever a regular file of its own: never reached through a symbolic link or
// other reparse point, never one with a second name (hard link).
class RandomAccessFile {
 public:
  RandomAccessFile() = default;
  ~RandomAccessFile();
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;

  // Creates a new file (mode 0644) for reading and writing; fails when
  // anything, a dangling link included, is at the path already (exists is
  // then true). On failure sets err to "open <path>: <reason>".
  bool create(const std::string& path, std::string& err, bool* exists = nullptr);
  // Opens an existing file for reading and writing, refusing links, reparse
  // points, folders and files with more than one name.
  bool openExisting(const std::string& path, std::string& err);
  bool isOpen() const;
  // fileIdentity of the open file.
  std::string identity() const;
  bool setLength(int64_t length, std::string& err);
  int64_t size() const;  // -1 when unknown
  // Writes all of data at offset; safe to call from several threads at once.
  bool writeAt(const char* data, size_t n, int64_t offset, std::string& err);
  // Reads up to n bytes at offset; the count read (less at the end of the
  // file), or -1 with err set.
  int64_t readAt(char* data, size_t n, int64_t offset, std::string& err) const;
  bool sync();
  void close();

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
  std::atomic<int64_t> unsubmitted_{0};  // bytes written since the disk was last asked to write
#endif
};

// A file that is only ever appended to, each write followed by a sync.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  // Readable by its owner alone (0600, also an existing file); never through
  // a link, never anything but a regular file.
  bool open(const std::string& path);
  bool isOpen() const;
  void appendAndSync(std::string_view text);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Writes a whole file through "<path>.tmp"-style temporary name `tmp`: create or
// truncate, write, sync, then rename onto `path`. The file gets permission bits
// `mode` (POSIX; Windows files inherit their folder's access rules). Errors are
// returned as text; on failure `path` is untouched.
bool writeFileAtomically(const std::string& path, const std::string& tmp, std::string_view data,
                         std::string& err, int mode);

// Creates a folder that only its owner may enter (0700; on Windows the folder
// inherits its parent's access rules), with missing parents. A folder that
// exists already keeps its permissions: they are its owner's choice.
void createPrivateFolder(const std::string& dir);

// Takes an exclusive lock on `dir` for the rest of the process's life, through
// the lock file `name` inside it (flock on Linux, LockFileEx on Windows).
// Held: another process holds it. Failed: the lock file cannot be opened
// (err says why); nothing stops a start then.
enum class FolderLock { Taken, Held, Failed };
FolderLock lockFolder(const std::string& dir, const std::string& name, std::string& err);

// Length of a file name as the file system counts it against its limit of
// kFileNameLimit: bytes of UTF-8 on Linux, UTF-16 code units on Windows.
inline constexpr size_t kFileNameLimit = 255;
size_t fileNameLength(std::string_view utf8);

std::tm localTime(std::time_t t);

// Makes a listening socket the only owner of its port: no second program may
// bind it (Linux: address reuse after TIME_WAIT only; Windows: exclusive use).
void setListenerExclusive(uintptr_t sock);

// Why 127.0.0.1:port cannot be bound, in the system's words.
std::string loopbackBindError(int port);

// Whether the program at the other end of a loopback TCP connection runs as
// the same user as this process. `sock` is this process's end, accepted or
// connected. False whenever the owner cannot be told: callers refuse then.
// Linux reads the owner from the system's socket table; Windows finds the
// owning process in the TCP table and compares its user with ours.
bool peerIsSameUser(uintptr_t sock);
// Waits until a socket can be read (or written): 1 ready, 0 time-out, -1 error.
int waitSocket(uintptr_t sock, bool forWrite, int timeoutMs);
// Closes a connection with a reset rather than an orderly end.
void closeWithReset(uintptr_t sock);

// Renames without ever replacing an existing file: Exists when `to` is taken.
// err is set for Exists and Failed ("rename <from> <to>: <reason>").
enum class RenameResult { Ok, Exists, Failed };
RenameResult renameNoReplace(const std::string& from, const std::string& to, std::string& err);

// A file read once from start to end. A folder does not open as a file.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  // On failure returns false and sets err to "open <path>: <reason>".
  bool open(const std::string& path, std::string& err);
  // Up to n bytes; 0 at the end, -1 on an error (err set to "read <path>: <reason>").
  int64_t read(char* buf, size_t n, std::string& err);
  // fileIdentity of the open file.
  std::string identity() const;
  void close();

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Copies `from` into a new file `to` (mode 0644; fails when `to` exists) and
// syncs it to disk before returning. On failure nothing is left at `to`.
bool copyToNewFileSynced(const std::string& from, const std::string& to, std::string& err);
// Makes renames and removals inside `dir` durable.
void syncDir(const std::string& dir);
// Deletes one file (never a folder); err is "remove <path>: <reason>".
bool removeFile(const std::string& path, std::string& err);

}  // namespace bdx::platform
