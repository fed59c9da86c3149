// The file-system services on POSIX systems (Linux first: copy_file_range
// where the kernel has it).
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <iterator>
#include <memory>

#include "platform/text.h"

namespace {

// The highest file position a file can have here. Emscripten's file system
// (the browser page) takes positions as 32-bit numbers and drops the rest:
// a position from 2 GiB on would wrap onto the start of the file.
#ifdef __EMSCRIPTEN__
constexpr uint64_t kMaxPosition = INT32_MAX;
#else
constexpr uint64_t kMaxPosition = INT64_MAX;
#endif

int Fd(THandle h) { return static_cast<int>(h); }
int Fd(TDirHandle d) { return static_cast<int>(d); }
THandle FileHandle(int fd) { return fd < 0 ? kNoHandle : static_cast<THandle>(fd); }
TDirHandle DirHandle(int fd) { return fd < 0 ? kNoDir : static_cast<TDirHandle>(fd); }

TCreateWatch g_watch = nullptr;

void Watch(TDirHandle dir, const std::string& name, bool isDirectory) {
  if (g_watch != nullptr) g_watch(dir, name, isDirectory);
}

TFileId IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

TFileInfo InfoOf(const struct stat& st) {
  TFileInfo info;
  info.id = IdOf(st);
  if (S_ISREG(st.st_mode)) {
    info.kind = TKind::kFile;
    info.size = static_cast<uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = TKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = TKind::kLink;
  } else {
    info.kind = TKind::kOther;
  }
  return info;
}

// The result of a failed stat: nothing there, or something that cannot be
// examined (no permission, an I/O error, a link that loops).
TFileInfo StatFailure() {
  TFileInfo info;
  info.kind = errno == ENOENT || errno == ENOTDIR ? TKind::kMissing : TKind::kUnreadable;
  return info;
}

#ifdef __linux__
// Errors after which copy_file_range cannot serve this pair of files and a
// plain read/write loop should do the job instead.
bool KernelCopyUnsupported(int err) {
  return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP ||
         err == EPERM || err == EBADF || err == ETXTBSY;
}
#endif

constexpr size_t kCopyBufferSize = 256 * 1024;

TCopy CopyByReadWrite(THandle src, uint64_t srcPos, THandle dst, uint64_t dstPos,
                      uint64_t n, uint64_t* copied) {
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  while (*copied < n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n - *copied, kCopyBufferSize));
    int64_t got = ReadAt(src, srcPos + *copied, buffer.get(), want);
    if (got < 0) return TCopy::kReadFailed;
    if (got == 0) break;  // source ended early
    if (!WriteAt(dst, dstPos + *copied, buffer.get(), static_cast<size_t>(got)))
      return TCopy::kWriteFailed;
    *copied += static_cast<uint64_t>(got);
  }
  return TCopy::kDone;
}

// The temporary file an interruption must remove; read by the signal
// handler, so only a lock-free atomic pointer to a string that lives on.
std::atomic<const char*> g_cleanupPath{nullptr};
std::string g_cleanupStorage;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

void RemoveAndRaise(int sig) {
  const char* path = g_cleanupPath.exchange(nullptr);
  if (path != nullptr) unlink(path);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void InitPlatform() {
  // A standard stream the caller left closed would be taken by the next
  // file opened, and the lines meant for standard output written into it:
  // into the image being packed, say. Hold each such slot with /dev/null,
  // opened for reading only, so writes to it still fail and are noticed.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDONLY | O_CLOEXEC);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

bool IsSafeHostName(std::string_view name) { return IsSafePosixName(name); }

THandle OpenForRead(const std::string& path) {
  return FileHandle(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

THandle OpenForUpdate(const std::string& path) {
  return FileHandle(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
}

bool CloseFile(THandle h) { return h == kNoHandle || close(Fd(h)) == 0; }

int64_t ReadAt(THandle h, uint64_t pos, void* dest, size_t n) {
  char* out = static_cast<char*>(dest);
  size_t done = 0;
  while (done < n) {
    if (pos + done > kMaxPosition) break;  // beyond any file
    ssize_t r = pread(Fd(h), out + done, n - done, static_cast<off_t>(pos + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

int64_t ReadOnce(THandle h, uint64_t pos, void* dest, size_t n) {
  if (pos > kMaxPosition) return 0;  // beyond any file
  for (;;) {
    ssize_t r = pread(Fd(h), dest, n, static_cast<off_t>(pos));
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

bool WriteAt(THandle h, uint64_t pos, const void* src, size_t n) {
  if (pos > kMaxPosition || n > kMaxPosition - pos) return false;  // beyond any file
  const char* in = static_cast<const char*>(src);
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(Fd(h), in + done, n - done, static_cast<off_t>(pos + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool SetFileLength(THandle h, uint64_t length) {
  return length <= kMaxPosition && ftruncate(Fd(h), static_cast<off_t>(length)) == 0;
}

bool FileInfoOf(THandle h, TFileInfo* info) {
  struct stat st;
  if (fstat(Fd(h), &st) != 0) return false;
  *info = InfoOf(st);
  return true;
}

TCopy CopyRange(THandle src, uint64_t srcPos, THandle dst, uint64_t dstPos,
                uint64_t n, uint64_t* copied) {
  *copied = 0;
#ifdef __linux__
  while (*copied < n) {
    if (srcPos + *copied > static_cast<uint64_t>(INT64_MAX)) break;  // nothing there
    loff_t in = static_cast<loff_t>(srcPos + *copied);
    loff_t out = static_cast<loff_t>(dstPos + *copied);
    size_t want = static_cast<size_t>(std::min<uint64_t>(n - *copied, 1u << 30));
    ssize_t r = copy_file_range(Fd(src), &in, Fd(dst), &out, want, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (*copied == 0 && KernelCopyUnsupported(errno))
        return CopyByReadWrite(src, srcPos, dst, dstPos, n, copied);
      return TCopy::kWriteFailed;
    }
    if (r == 0) break;  // source ended early
    *copied += static_cast<uint64_t>(r);
  }
  return TCopy::kDone;
#else
  return CopyByReadWrite(src, srcPos, dst, dstPos, n, copied);
#endif
}

TFileInfo InfoOfPath(const std::string& path, bool followLinks) {
  struct stat st;
  if ((followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return StatFailure();
  return InfoOf(st);
}

TMakeDir MakeDirectory(const std::string& path) {
  Watch(kNoDir, path, true);
  if (mkdir(path.c_str(), 0777) == 0) return TMakeDir::kCreated;
  struct stat st;
  if (errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return TMakeDir::kExists;
  return TMakeDir::kFailed;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

THandle CreateTempBeside(const std::string& path, std::string* tempPath) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
#ifdef __EMSCRIPTEN__
    // Emscripten has no getrandom; getentropy gives the same bytes.
    if (getentropy(random, sizeof random) != 0) return kNoHandle;
#else
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return kNoHandle;
#endif
    std::string candidate = dir + "." + name + ".rivlet-";
    for (unsigned char r : random) candidate += kDigits[r % 36];
    Watch(kNoDir, candidate, false);
    int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *tempPath = candidate;
      return FileHandle(fd);
    }
    if (errno != EEXIST) return kNoHandle;
  }
  return kNoHandle;
}

bool CopyPermissions(THandle from, THandle to) {
  struct stat st;
  return fstat(Fd(from), &st) == 0 && fchmod(Fd(to), st.st_mode & 07777) == 0;
}

bool ReplaceFile(const std::string& tempPath, const std::string& path) {
  return rename(tempPath.c_str(), path.c_str()) == 0;
}

void ArmInterruptCleanup(const std::string& tempPath) {
  g_cleanupStorage = tempPath;
  g_cleanupPath.store(g_cleanupStorage.c_str());
  struct sigaction action = {};
  action.sa_handler = RemoveAndRaise;
  sigemptyset(&action.sa_mask);
  for (int sig : kCleanupSignals) sigaddset(&action.sa_mask, sig);
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i)
    sigaction(kCleanupSignals[i], &action, &g_previous[i]);
}

void DisarmInterruptCleanup() {
  if (g_cleanupPath.exchange(nullptr) == nullptr) return;
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i)
    sigaction(kCleanupSignals[i], &g_previous[i], nullptr);
}

void RunInterruptCleanup() {
  const char* path = g_cleanupPath.load();
  if (path != nullptr) unlink(path);
  DisarmInterruptCleanup();
}

TDirHandle OpenDirectory(const std::string& path) {
  return DirHandle(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TDirHandle OpenDirectoryAt(TDirHandle parent, const std::string& name, bool followLinks) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  return DirHandle(openat(Fd(parent), name.c_str(), flags));
}

void CloseDirectory(TDirHandle dir) {
  if (dir != kNoDir) close(Fd(dir));
}

bool DirectoryIdOf(TDirHandle dir, TFileId* id) {
  struct stat st;
  if (fstat(Fd(dir), &st) != 0) return false;
  *id = IdOf(st);
  return true;
}

namespace {

// One entry of a listing, examined through the directory, links followed.
void AddEntry(int dirFd, const char* name, std::vector<TDirEntry>* entries) {
  if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return;
  TDirEntry entry;
  entry.name = name;
  struct stat st;
  TFileInfo info = fstatat(dirFd, name, &st, 0) == 0 ? InfoOf(st) : StatFailure();
  entry.kind = info.kind == TKind::kMissing ? TKind::kLink : info.kind;  // listed, so a link to nothing
  entry.size = info.size;
  entry.id = info.id;
  entries->push_back(std::move(entry));
}

}  // namespace

bool ListDirectory(TDirHandle dir, std::vector<TDirEntry>* entries) {
  entries->clear();
#ifdef __linux__
  // The entries straight from the directory's own descriptor: no second
  // descriptor and no stream, which a walk would pay for at every level.
  if (lseek(Fd(dir), 0, SEEK_SET) != 0) return false;
  alignas(8) static char buffer[32 * 1024];
  for (;;) {
    ssize_t n = getdents64(Fd(dir), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const struct dirent64* e = reinterpret_cast<const struct dirent64*>(buffer + at);
      AddEntry(Fd(dir), e->d_name, entries);
      at += e->d_reclen;
    }
  }
#else
  // A descriptor of its own: the stream reads and closes it.
  int fd = openat(Fd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = fd < 0 ? nullptr : fdopendir(fd);
  if (stream == nullptr) {
    if (fd >= 0) close(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(stream);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    AddEntry(fd, e->d_name, entries);
  }
  closedir(stream);
  return ok;
#endif
}

TFileInfo InfoAt(TDirHandle dir, const std::string& name, bool followLinks) {
  struct stat st;
  if (fstatat(Fd(dir), name.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return StatFailure();
  return InfoOf(st);
}

TMakeDir MakeDirectoryAt(TDirHandle dir, const std::string& name) {
  Watch(dir, name, true);
  if (mkdirat(Fd(dir), name.c_str(), 0777) == 0) return TMakeDir::kCreated;
  struct stat st;
  if (errno == EEXIST && fstatat(Fd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    return TMakeDir::kExists;
  return TMakeDir::kFailed;
}

THandle OpenFileAt(TDirHandle dir, const std::string& name) {
  return FileHandle(openat(Fd(dir), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

namespace {

enum class TExisting { kUsed, kMissing, kRefused, kReplace };

// Opens the plain file already at `name` to be rewritten in place when it
// has no other name. kReplace when it has other names (or cannot be opened
// for writing, as a read-only file): it must be removed and made anew.
TExisting OpenExisting(int dirFd, const std::string& name, const TFileId& keep, int* fd,
                       TCreated* created) {
  *fd = openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (*fd < 0) {
    if (errno == ENOENT) return TExisting::kMissing;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? TExisting::kMissing : TExisting::kRefused;
    }
  } else if (fstat(*fd, &st) != 0) {
    close(*fd);
    return TExisting::kRefused;
  }
  // A link, directory, device or FIFO keeps its name, and so does the image.
  if (!S_ISREG(st.st_mode) || IdOf(st) == keep) {
    if (*fd >= 0) close(*fd);
    return TExisting::kRefused;
  }
  created->replaced = true;
  created->replacedId = IdOf(st);
  if (*fd >= 0 && st.st_nlink == 1) {
    created->inPlace = true;
    created->oldSize = static_cast<uint64_t>(st.st_size);
    return TExisting::kUsed;
  }
  if (*fd >= 0) close(*fd);
  return TExisting::kReplace;
}

// Whether the latest name asked for already existed: the next one most
// likely does as well (a tree unpacked over an earlier copy) or does not
// (a new tree), and the first call made for it then settles it.
bool g_lastExisted = false;

}  // namespace

THandle CreateFileAt(TDirHandle dir, const std::string& name, const TFileId& keep,
                     TCreated* created) {
  *created = TCreated{};
  Watch(dir, name, false);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  if (!g_lastExisted) {
    fd = openat(Fd(dir), name.c_str(), flags, 0666);
    if (fd >= 0 || errno != EEXIST) return FileHandle(fd);
  }
  // A file with no other name is rewritten where it is: freeing its blocks
  // and allocating new ones would cost several times the copy of a small
  // file. One with other names is removed, so they keep their contents.
  // What is checked is the file opened, so a name swapped meanwhile
  // changes nothing.
  switch (OpenExisting(Fd(dir), name, keep, &fd, created)) {
    case TExisting::kUsed:
      g_lastExisted = true;
      return FileHandle(fd);
    case TExisting::kRefused:
      return kNoHandle;
    case TExisting::kReplace:
      if (unlinkat(Fd(dir), name.c_str(), 0) != 0) return kNoHandle;
      break;
    case TExisting::kMissing:
      g_lastExisted = false;
      break;
  }
  return FileHandle(openat(Fd(dir), name.c_str(), flags, 0666));
}

bool WriteStdout(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;  // nowhere left to report to
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void WatchCreations(TCreateWatch watch) { g_watch = watch; }

bool DirectoryPathOf(TDirHandle dir, std::string* path) {
  const std::string link = "/proc/self/fd/" + std::to_string(Fd(dir));
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      path->assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);  // a path past PATH_MAX
  }
}
