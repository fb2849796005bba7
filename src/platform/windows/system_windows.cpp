// Windows bodies of the system operations of platform.h. Every call takes
// UTF-16; paths arrive as UTF-8 and are widened here, never through the
// ANSI code page.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/strutil.h"
#include "platform/platform.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/wintext.h"

namespace bdx::platform {

using win::lastErrorText;
using win::narrow;
using win::widen;

fs::path pathFromUtf8(std::string_view utf8) { return fs::path(widen(utf8)); }
std::string pathToUtf8(const fs::path& p) { return narrow(p.native()); }

// GetModuleFileNameW returns the buffer size when it truncates, so a full buffer means retry with
// twice the room: 512, 1024, up to 32768 units, past which nothing is returned.
std::optional<fs::path> executablePath() {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// The first call returns the size needed including the NUL, and the second the length without it,
// which the resize trims; an unset variable gives an empty string.
static std::wstring envW(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

// USERPROFILE wins; next comes HOMEDRIVE joined to HOMEPATH, so D: and \home give D:\home; only
// when either is missing is the root of drive C used.
fs::path homeDir() {
  if (auto p = envW(L"USERPROFILE"); !p.empty()) return fs::path(p);
  auto drive = envW(L"HOMEDRIVE"), path = envW(L"HOMEPATH");
  if (!drive.empty() && !path.empty()) return fs::path(drive + path);
  return fs::path(L"C:\\");
}

int processId() { return static_cast<int>(GetCurrentProcessId()); }

// Lowers the first letter so the text reads mid-sentence: "No such file or directory" becomes "no
// such file or directory", while a start of two capitals is kept as it is.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool spawnDetached(const std::vector<std::string>& argv) {
  win::startedProcess p = win::startProcess(argv, win::startOptions{});
  return p.ok;
}

ProgramResult runProgram(const std::vector<std::string>& argv, bool mergeStderr) {
  return win::runAndCapture(argv, mergeStderr);
}

// The Windows program ends through its window, not through signals.
void blockTerminationSignals() {}

// Made once, on first use, as a manual-reset event that starts unsignalled; once set it stays set,
// so any later wait returns at once.
static HANDLE terminationEvent() {
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}

// The console handler sets the event and returns TRUE, so the default handler that ends the
// process does not run; the wait returns for that or for requestTermination, whichever comes
// first.
void waitForTerminationSignal() {
  SetConsoleCtrlHandler(
      [](DWORD) -> BOOL {
        SetEvent(terminationEvent());
        return TRUE;
      },
      TRUE);
  WaitForSingleObject(terminationEvent(), INFINITE);
}

void requestTermination() { SetEvent(terminationEvent()); }

namespace {

HANDLE asHandle(void* h) { return static_cast<HANDLE>(h); }

// Others may read, write and delete a file while it is open: a partial file can
// be removed while its download still holds it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes in chunks of at most 1 GiB, as WriteFile counts in a DWORD. With an offset each chunk
// goes to an explicit position, which moves on by what was written: 3 GiB at offset 0 land at 0, 1
// GiB and 2 GiB. A success that wrote zero bytes counts as failure, so the loop cannot spin.
bool writeAll(HANDLE h, const char* data, size_t n, std::optional<int64_t> offset, std::string& why) {
  while (n > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD written = 0;
    OVERLAPPED ov{};
    if (offset) {
      ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(*offset) & 0xFFFFFFFFu);
      ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(*offset) >> 32);
    }
    if (!WriteFile(h, data, chunk, &written, offset ? &ov : nullptr)) {
      why = lastErrorText(GetLastError());
      return false;
    }
    if (written == 0) {
      why = "short write";
      return false;
    }
    data += written;
    n -= written;
    if (offset) *offset += written;
  }
  return true;
}

}  // namespace

// ---- file identity ----

namespace {

// The volume and file index, and the creation time, which a new file that
// gets the same index again cannot keep. It counts as a change time: Wine
// reports the file's change time as its creation time, which then moves on
// with every write.
std::string identityOf(const BY_HANDLE_FILE_INFORMATION& fi) {
  // Every part is fixed-width hex, so two identities match only when volume, 64-bit index and
  // creation time all do; serial 0x1a, for example, gives a leading 0000001a.
  return strf("%08lx:%08lx%08lx:c%08lx%08lx", static_cast<unsigned long>(fi.dwVolumeSerialNumber),
              static_cast<unsigned long>(fi.nFileIndexHigh), static_cast<unsigned long>(fi.nFileIndexLow),
              static_cast<unsigned long>(fi.ftCreationTime.dwHighDateTime),
              static_cast<unsigned long>(fi.ftCreationTime.dwLowDateTime));
}

// The handle's file when it is a plain file: no folder, no reparse point.
bool plainFileInfo(HANDLE h, BY_HANDLE_FILE_INFORMATION& fi) {
  // For a handle opened with FILE_FLAG_OPEN_REPARSE_POINT the attributes are the link's own, so a
  // link fails here; so does a failed query.
  if (!GetFileInformationByHandle(h, &fi)) return false;
  return !(fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

std::string handleIdentity(void* h) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!h || !plainFileInfo(asHandle(h), fi)) return "";
  return identityOf(fi);
}

std::wstring finalPathOf(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return L"";
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

// Whether the handle's file is the one named by `path` itself. A link that the
// file system follows even when asked not to (a host's symbolic link under
// Wine, say) leads to a file of another name or in another folder; a folder
// on the way that is itself a link (a Downloads folder moved elsewhere) is
// fine. When the system cannot say, the reparse-point check stands alone.
bool reachedDirectly(HANDLE h, const std::string& path) {
  // Compares the handle's final path with the parent folder's final path plus the requested name:
  // with D:\dl linked to E:\store, want is E:\store\a.bin, which a directly opened a.bin matches
  // and a link followed to E:\other\b.bin does not.
  const fs::path p = pathFromUtf8(path);
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(L".");
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so links on the folder's own path are followed;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
  HANDLE d = CreateFileW(parent.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::wstring dir = d == INVALID_HANDLE_VALUE ? L"" : finalPathOf(d);
  if (d != INVALID_HANDLE_VALUE) CloseHandle(d);
  const std::wstring got = finalPathOf(h);
  if (dir.empty() || got.empty()) return true;
  if (dir.back() != L'\\') dir += L'\\';
  const std::wstring want = dir + p.filename().native();
  // Case is ignored, so a requested A.BIN matches a stored a.bin.
  return CompareStringOrdinal(got.c_str(), -1, want.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

// Empty when the path cannot be opened, is no plain file or was reached through a followed link;
// only FILE_READ_ATTRIBUTES is asked, with full sharing, so another open handle does not stop it.
std::string fileIdentity(const std::string& path) {
  // The reparse point itself is opened, never what it points to.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string id = reachedDirectly(h, path) ? handleIdentity(h) : "";
  CloseHandle(h);
  return id;
}

// ---- RandomAccessFile ----

RandomAccessFile::~RandomAccessFile() { close(); }

// Drops any earlier handle and keeps path_ even on failure, for later messages; *exists, when
// asked for, tells an occupied path from other failures such as ERROR_ACCESS_DENIED.
bool RandomAccessFile::create(const std::string& path, std::string& err, bool* exists) {
  close();
  path_ = path;
  // CREATE_NEW fails on anything at the path, a reparse point included, and
  // never follows one.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (exists) *exists = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
    err = "open " + path + ": " + lastErrorText(e);
    return false;
  }
  handle_ = h;
  return true;
}

// The final link is opened rather than followed, then refused as access denied when the target is
// a folder or link, has a second hard link whose other name would see every write, or was reached
// through a path that leads elsewhere.
bool RandomAccessFile::openExisting(const std::string& path, std::string& err) {
  close();
  path_ = path;
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = "open " + path + ": " + lastErrorText(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!plainFileInfo(h, fi) || fi.nNumberOfLinks != 1 || !reachedDirectly(h, path)) {
    CloseHandle(h);
    err = "open " + path + ": " + lastErrorText(ERROR_ACCESS_DENIED);
    return false;
  }
  handle_ = h;
  return true;
}

std::string RandomAccessFile::identity() const { return handleIdentity(handle_); }

bool RandomAccessFile::isOpen() const { return handle_ != nullptr; }

bool RandomAccessFile::setLength(int64_t length, std::string& err) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = length;
  // By handle, so the file pointer that other writers do not use stays out of it.
  if (!SetFileInformationByHandle(asHandle(handle_), FileEndOfFileInfo, &info, sizeof info)) {
    err = "truncate " + path_ + ": " + lastErrorText(GetLastError());
    return false;
  }
  return true;
}

// Returns -1, not 0, when nothing is open or the query fails, so an empty file stays
// distinguishable.
int64_t RandomAccessFile::size() const {
  LARGE_INTEGER sz{};
  if (!handle_ || !GetFileSizeEx(asHandle(handle_), &sz)) return -1;
  return sz.QuadPart;
}

bool RandomAccessFile::writeAt(const char* data, size_t n, int64_t offset, std::string& err) {
  std::string why;
  if (!writeAll(asHandle(handle_), data, n, offset, why)) {
    err = "write " + path_ + ": " + why;
    return false;
  }
  return true;
}

// Fewer than n bytes come back only at end of file: of a 1000-byte file, n 600 at offset 700 reads
// 300, then the read at 1000 fails with ERROR_HANDLE_EOF and 300 is returned; other errors give
// -1.
int64_t RandomAccessFile::readAt(char* data, size_t n, int64_t offset, std::string& err) const {
  size_t got = 0;
  while (got < n) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
    DWORD read = 0;
    OVERLAPPED ov{};
    const uint64_t at = static_cast<uint64_t>(offset) + got;
    ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    if (!ReadFile(asHandle(handle_), data + got, chunk, &read, &ov)) {
      const DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      err = "read " + path_ + ": " + lastErrorText(e);
      return -1;
    }
    if (read == 0) break;
    got += read;
  }
  return static_cast<int64_t>(got);
}

bool RandomAccessFile::sync() { return handle_ && FlushFileBuffers(asHandle(handle_)); }

void RandomAccessFile::close() {
  if (handle_) {
    CloseHandle(asHandle(handle_));
    handle_ = nullptr;
  }
}

// ---- AppendFile ----

AppendFile::~AppendFile() {
  if (handle_) CloseHandle(asHandle(handle_));
}

// A file already open stays as it is, whatever path is given. With only FILE_APPEND_DATA asked,
// every write goes to the file's current end even beside other writers; OPEN_ALWAYS creates a
// missing file.
bool AppendFile::open(const std::string& path) {
  if (handle_) return true;
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = h;
  return true;
}

bool AppendFile::isOpen() const { return handle_ != nullptr; }

// Write errors are dropped; the flush after each append puts it on disk before returning.
void AppendFile::appendAndSync(std::string_view text) {
  if (!handle_) return;
  std::string why;
  writeAll(asHandle(handle_), text.data(), text.size(), std::nullopt, why);
  FlushFileBuffers(asHandle(handle_));
}

// Writes, flushes and closes the temporary before moving it over path with REPLACE_EXISTING and
// WRITE_THROUGH, so path changes only in that final move; CREATE_ALWAYS empties a leftover
// temporary, and the share mode keeps other writers out meanwhile.
bool writeFileAtomically(const std::string& path, const std::string& tmp, std::string_view data,
                         std::string& err, int) {
  HANDLE h = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = "open " + tmp + ": " + lastErrorText(GetLastError());
    return false;
  }
  // A temporary that could not be written whole goes again at once: on a full
  // disk it would otherwise hold on to the last free space.
  const std::wstring wtmp = widen(tmp);
  auto fail = [&](const std::string& what, const std::string& why) {
    err = what + " " + tmp + ": " + why;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return false;
  };
  std::string why;
  if (!writeAll(h, data.data(), data.size(), std::nullopt, why)) return fail("write", why);
  if (!FlushFileBuffers(h)) return fail("sync", lastErrorText(GetLastError()));
  if (!CloseHandle(h)) {
    // Marked closed before fail runs so fail does not close it again; the same holds after the
    // successful close below.
    h = INVALID_HANDLE_VALUE;
    return fail("close", lastErrorText(GetLastError()));
  }
  h = INVALID_HANDLE_VALUE;
  if (!MoveFileExW(wtmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail("rename", lastErrorText(GetLastError()));
  return true;
}

// err is set on both failures; Exists keeps a taken target apart from other errors.
RenameResult renameNoReplace(const std::string& from, const std::string& to, std::string& err) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return RenameResult::Ok;
  DWORD e = GetLastError();
  err = "rename " + from + " " + to + ": " + lastErrorText(e);
  return (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) ? RenameResult::Exists : RenameResult::Failed;
}

// ---- InputFile ----

InputFile::~InputFile() { close(); }

// The attribute check gives a folder its own message; when the attributes cannot be read,
// CreateFileW decides. Links are followed here, unlike in RandomAccessFile.
bool InputFile::open(const std::string& path, std::string& err) {
  close();
  path_ = path;
  const std::wstring w = widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    err = "open " + path + ": is a directory";
    return false;
  }
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = "open " + path + ": " + lastErrorText(GetLastError());
    return false;
  }
  handle_ = h;
  return true;
}

// One read at the handle's pointer, capped at 1 GiB; it may return fewer than n bytes, and 0 means
// end of file.
int64_t InputFile::read(char* buf, size_t n, std::string& err) {
  DWORD got = 0;
  if (!ReadFile(asHandle(handle_), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
    err = "read " + path_ + ": " + lastErrorText(GetLastError());
    return -1;
  }
  return static_cast<int64_t>(got);
}

std::string InputFile::identity() const { return handleIdentity(handle_); }

void InputFile::close() {
  if (handle_) {
    CloseHandle(asHandle(handle_));
    handle_ = nullptr;
  }
}

// Copies in 1 MiB blocks into a target made with CREATE_NEW, so an existing file is never
// overwritten; on failure the partial target is closed and deleted.
bool copyToNewFileSynced(const std::string& from, const std::string& to, std::string& err) {
  InputFile in;
  if (!in.open(from, err)) return false;
  const std::wstring wto = widen(to);
  HANDLE out = CreateFileW(wto.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    err = "open " + to + ": " + lastErrorText(GetLastError());
    return false;
  }
  auto fail = [&](const std::string& what, const std::string& why) {
    CloseHandle(out);
    DeleteFileW(wto.c_str());
    err = what + " " + to + ": " + why;
    return false;
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    int64_t n = in.read(buf.data(), buf.size(), err);
    // err already holds InputFile's message, so the cleanup is done here rather than through fail,
    // which would replace it.
    if (n < 0) {
      CloseHandle(out);
      DeleteFileW(wto.c_str());
      return false;
    }
    if (n == 0) break;
    std::string why;
    if (!writeAll(out, buf.data(), static_cast<size_t>(n), std::nullopt, why)) return fail("write", why);
  }
  if (!FlushFileBuffers(out)) return fail("sync", lastErrorText(GetLastError()));
  CloseHandle(out);
  return true;
}

// Renames are made durable by MOVEFILE_WRITE_THROUGH; folders have no handle to flush.
void syncDir(const std::string&) {}

bool removeFile(const std::string& path, std::string& err) {
  if (DeleteFileW(widen(path).c_str())) return true;
  err = "remove " + path + ": " + lastErrorText(GetLastError());
  return false;
}

// Does nothing when anything, even a link or a plain file, is at dir; otherwise creates it with
// any missing parents, swallowing errors in ec.
void createPrivateFolder(const std::string& dir) {
  std::error_code ec;
  fs::path p = pathFromUtf8(dir);
  if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) return;
  fs::create_directories(p, ec);
}

// Opens or creates the lock file and locks its first byte exclusively without waiting. Locks
// belong to the handle, so another process, or a second call in this one, gets Held; other errors
// give Failed.
FolderLock lockFolder(const std::string& dir, const std::string& name, std::string& err) {
  const fs::path path = pathFromUtf8(dir) / pathFromUtf8(name);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = "open " + pathToUtf8(path) + ": " + lastErrorText(GetLastError());
    return FolderLock::Failed;
  }
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    err = "lock " + pathToUtf8(path) + ": " + lastErrorText(e);
    return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? FolderLock::Held : FolderLock::Failed;
  }
  // Kept open for the life of the process: the lock ends with it.
  return FolderLock::Taken;
}

// Counts UTF-16 units, the measure Windows limits names by: é is 2 UTF-8 bytes but 1 unit, and a
// character outside the BMP is 4 bytes but 2 units.
size_t fileNameLength(std::string_view utf8) { return widen(utf8).size(); }

void setListenerExclusive(uintptr_t sock) {
  // SO_REUSEADDR would let another socket bind the same port on Windows.
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

std::string loopbackBindError(int port) {
  if (port < 0 || port > 65535) return "invalid port";
  static std::once_flag wsa;
  std::call_once(wsa, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return lastErrorText(static_cast<DWORD>(WSAGetLastError()));
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Unless bind or listen fails with its own code, the text returned is the one for WSAEADDRINUSE.
  int e = WSAEADDRINUSE;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) e = WSAGetLastError();
  else if (::listen(s, 1) != 0) e = WSAGetLastError();
  ::closesocket(s);
  return lastErrorText(static_cast<DWORD>(e));
}

// localtime_s fills the caller's struct rather than a shared one as std::localtime does, so calls
// from different threads do not clash.
std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace bdx::platform
