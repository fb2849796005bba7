// Linux bodies of the system operations of platform.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdio.h>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace bdx::platform {

fs::path pathFromUtf8(std::string_view utf8) { return fs::path(std::string(utf8)); }
std::string pathToUtf8(const fs::path& p) { return p.string(); }

std::optional<fs::path> executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = 0;
  return fs::path(buf);
}

fs::path homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
    return fs::path(res->pw_dir);
  return fs::path("/");
}

int processId() { return static_cast<int>(::getpid()); }

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // The system capitalises its messages; ours read them mid-sentence.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

pid_t spawn(const std::vector<std::string>& argv, SpawnSetup& setup) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child must not inherit the listener or any file of ours.
  posix_spawn_file_actions_addclosefrom_np(&setup.fa, 3);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &setup.fa, &setup.attr, args.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

bool spawnDetached(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = spawn(argv, setup);
  if (pid < 0) return false;
  // Reap it whenever it ends, so no zombie stays behind.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

ProgramResult runProgram(const std::vector<std::string>& argv, bool mergeStderr) {
  ProgramResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.error = errnoText(errno);
    return r;
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.fa, fds[1], 1);
  if (mergeStderr) posix_spawn_file_actions_adddup2(&setup.fa, fds[1], 2);
  else posix_spawn_file_actions_addopen(&setup.fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = spawn(argv, setup);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    r.error = "cannot start " + (argv.empty() ? std::string() : argv[0]);
    return r;
  }
  r.started = true;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      if (r.output.size() < (1u << 20)) r.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return r;
  }
  if (WIFEXITED(st)) r.exitCode = WEXITSTATUS(st);
  if (r.exitCode != 0) r.error = WIFEXITED(st) ? "exit status " + std::to_string(r.exitCode) : "signal: killed";
  return r;
}

static sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void blockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes a socket while we write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

void waitForTerminationSignal() {
  sigset_t set = terminationSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

// Blocked in every thread, the signal stays pending for the main thread's wait.
void requestTermination() { ::kill(::getpid(), SIGTERM); }

// ---- file identity ----

// Device and inode, which a new file may get again once the old one is gone,
// and what a new file cannot keep: the inode's generation, which the file
// system counts on when it gives the inode out again (where it keeps one),
// and its birth time, or where the file system keeps none its change time.
static std::string identityOf(const struct statx& st, int fd) {
  const unsigned long long dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  std::string id = std::to_string(dev) + ":" + std::to_string(static_cast<unsigned long long>(st.stx_ino));
  int generation = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
    id += ":g" + std::to_string(static_cast<unsigned>(generation));
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  const struct statx_timestamp& ts = born ? st.stx_btime : st.stx_ctime;
  return id + (born ? ":b" : ":c") + std::to_string(static_cast<long long>(ts.tv_sec)) + "." +
         std::to_string(static_cast<unsigned>(ts.tv_nsec));
}

static bool statxOf(int dirfd, const char* path, int flags, struct statx& st) {
  return ::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) == 0 &&
         S_ISREG(st.stx_mode);
}

static std::string fdIdentity(int fd) {
  struct statx st {};
  return fd >= 0 && statxOf(fd, "", AT_EMPTY_PATH, st) ? identityOf(st, fd) : "";
}

std::string fileIdentity(const std::string& path) {
  struct statx st {};
  if (!statxOf(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, st)) return "";
  // The generation is asked of an open file: the same one, never through a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct statx again {};
  const bool same = fd >= 0 && statxOf(fd, "", AT_EMPTY_PATH, again) && again.stx_ino == st.stx_ino &&
                    again.stx_dev_major == st.stx_dev_major && again.stx_dev_minor == st.stx_dev_minor;
  std::string id = identityOf(same ? again : st, same ? fd : -1);
  if (fd >= 0) ::close(fd);
  return id;
}

// ---- RandomAccessFile ----

RandomAccessFile::~RandomAccessFile() { close(); }

bool RandomAccessFile::create(const std::string& path, std::string& err, bool* exists) {
  close();
  path_ = path;
  // O_EXCL never follows a link at the path, dangling or not, and never opens
  // a file that someone placed there first.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (exists) *exists = errno == EEXIST;
    err = "open " + path + ": " + errnoText(errno);
    return false;
  }
  fd_ = fd;
  return true;
}

bool RandomAccessFile::openExisting(const std::string& path, std::string& err) {
  close();
  path_ = path;
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = "open " + path + ": " + errnoText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    err = "open " + path + ": " + errnoText(EPERM);
    return false;
  }
  fd_ = fd;
  return true;
}

std::string RandomAccessFile::identity() const { return fdIdentity(fd_); }

bool RandomAccessFile::isOpen() const { return fd_ >= 0; }

bool RandomAccessFile::setLength(int64_t length, std::string& err) {
  // Reserve the space up front where the file system can, so a full disk shows
  // at once instead of in the middle of a download.
  if (length > size() && ::fallocate(fd_, 0, 0, static_cast<off_t>(length)) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS && errno != EINVAL) {
    err = "fallocate " + path_ + ": " + errnoText(errno);
    return false;
  }
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    err = "truncate " + path_ + ": " + errnoText(errno);
    return false;
  }
  return true;
}

int64_t RandomAccessFile::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool RandomAccessFile::writeAt(const char* data, size_t n, int64_t offset, std::string& err) {
  int64_t written = 0;
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      err = "write " + path_ + ": " + errnoText(errno);
      return false;
    }
    if (w == 0) {
      err = "write " + path_ + ": " + errnoText(EIO);
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
    written += w;
  }
  // Every so often the disk is asked to start writing what has gathered,
  // without waiting for it: the sync before a save, and the one that ends the
  // download, then find little left to do, instead of the whole file at once.
  constexpr int64_t kWriteBehind = 32 << 20;
  if (unsubmitted_.fetch_add(written) + written >= kWriteBehind && unsubmitted_.exchange(0) >= kWriteBehind)
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

int64_t RandomAccessFile::readAt(char* data, size_t n, int64_t offset, std::string& err) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, data + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = "read " + path_ + ": " + errnoText(errno);
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}

bool RandomAccessFile::sync() { return fd_ >= 0 && ::fdatasync(fd_) == 0; }

void RandomAccessFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---- AppendFile ----

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool AppendFile::open(const std::string& path) {
  if (fd_ >= 0) return true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // A file an older version made readable to others becomes private too.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  fd_ = fd;
  return true;
}

bool AppendFile::isOpen() const { return fd_ >= 0; }

void AppendFile::appendAndSync(std::string_view text) {
  if (fd_ < 0) return;
  ssize_t w = ::write(fd_, text.data(), text.size());
  (void)w;
  ::fsync(fd_);
}

bool writeFileAtomically(const std::string& path, const std::string& tmp, std::string_view data,
                         std::string& err, int mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    err = "open " + tmp + ": " + errnoText(errno);
    return false;
  }
  // A temporary left over from an older run keeps its old bits through O_TRUNC.
  ::fchmod(fd, static_cast<mode_t>(mode));
  // A temporary that could not be written whole goes again at once: on a full
  // disk it would otherwise hold on to the last free space.
  auto fail = [&](const char* what, int e) {
    err = std::string(what) + " " + tmp + ": " + errnoText(e);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  };
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("write", w < 0 ? errno : EIO);
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    fd = -1;
    return fail("close", errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = "rename " + tmp + ": " + errnoText(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  // Make the rename itself durable.
  std::string dir = fs::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

RenameResult renameNoReplace(const std::string& from, const std::string& to, std::string& err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return RenameResult::Ok;
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // File systems without the flag: link + unlink never replaces either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return RenameResult::Ok;
    }
    e = errno;
  }
  err = "rename " + from + " " + to + ": " + errnoText(e);
  return e == EEXIST ? RenameResult::Exists : RenameResult::Failed;
}

// ---- InputFile ----

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::string& path, std::string& err) {
  close();
  path_ = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = "open " + path + ": " + errnoText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    err = "open " + path + ": " + errnoText(EISDIR);
    return false;
  }
  fd_ = fd;
  return true;
}

int64_t InputFile::read(char* buf, size_t n, std::string& err) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<int64_t>(r);
    if (errno == EINTR) continue;
    err = "read " + path_ + ": " + errnoText(errno);
    return -1;
  }
}

std::string InputFile::identity() const { return fdIdentity(fd_); }

void InputFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool copyToNewFileSynced(const std::string& from, const std::string& to, std::string& err) {
  InputFile in;
  if (!in.open(from, err)) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    err = "open " + to + ": " + errnoText(errno);
    return false;
  }
  auto fail = [&](const std::string& what, int e) {
    err = what + " " + to + ": " + errnoText(e);
    ::close(out);
    ::unlink(to.c_str());
    return false;
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    int64_t n = in.read(buf.data(), buf.size(), err);
    if (n < 0) {
      ::close(out);
      ::unlink(to.c_str());
      return false;
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("write", w < 0 ? errno : EIO);
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (::fsync(out) != 0) return fail("sync", errno);
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(to.c_str());
    err = "close " + to + ": " + errnoText(e);
    return false;
  }
  return true;
}

void syncDir(const std::string& dir) {
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool removeFile(const std::string& path, std::string& err) {
  if (::unlink(path.c_str()) == 0) return true;
  err = "remove " + path + ": " + errnoText(errno);
  return false;
}

void createPrivateFolder(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) return;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  // Made with its final bits, so it is never open to others for a moment.
  ::mkdir(p.c_str(), 0700);
}

FolderLock lockFolder(const std::string& dir, const std::string& name, std::string& err) {
  const std::string path = (fs::path(dir) / name).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = "open " + path + ": " + errnoText(errno);
    return FolderLock::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    err = "lock " + path + ": " + errnoText(e);
    return e == EWOULDBLOCK ? FolderLock::Held : FolderLock::Failed;
  }
  // Kept open for the life of the process: the lock ends with it.
  return FolderLock::Taken;
}

size_t fileNameLength(std::string_view utf8) { return utf8.size(); }

void setListenerExclusive(uintptr_t sock) {
  int yes = 1;
  ::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string loopbackBindError(int port) {
  if (port < 0 || port > 65535) return "invalid port";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoText(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int e = EADDRINUSE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) e = errno;
  else if (::listen(fd, 1) != 0) e = errno;
  ::close(fd);
  return errnoText(e);
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace bdx::platform
