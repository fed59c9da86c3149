// The file-system services on POSIX systems (Linux first: copy_file_range
// where the kernel has it).
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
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

#include "platform/faults.h"
#include "platform/reason.h"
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
TStepWatch g_stepWatch = nullptr;

void Watch(TDirHandle dir, const std::string& name, bool isDirectory) {
  if (g_watch != nullptr) g_watch(dir, name, isDirectory);
}

void Step(TStep step, int dirFd, const std::string& name) {
  if (g_stepWatch != nullptr) g_stepWatch(step, DirHandle(dirFd), name);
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

// The temporary file an interruption must remove: a name inside a
// directory (AT_FDCWD for a path). Read by the signal handler, so only a
// lock-free atomic pointer to a record that lives on; the pointer is null
// while the record is being filled, and the handler runs on the one thread
// that fills it.
struct TCleanup {
  int dirFd = AT_FDCWD;
  std::string name;
};
std::atomic<const TCleanup*> g_cleanup{nullptr};
TCleanup g_cleanupStorage;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kCleanupCount = std::size(kCleanupSignals);
struct sigaction g_previous[kCleanupCount];
bool g_handled[kCleanupCount];  // the handler is installed for this one
bool g_installed = false;        // the handlers are in place

void RemoveAndRaise(int sig) {
  const TCleanup* c = g_cleanup.exchange(nullptr);
  if (c != nullptr) unlinkat(c->dirFd, c->name.c_str(), 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Arms the removal of `name` in `dirFd`, installing the handlers when they
// are not in place.
void ArmCleanup(int dirFd, const std::string& name) {
  g_cleanup.store(nullptr);
  g_cleanupStorage.dirFd = dirFd;
  g_cleanupStorage.name = name;
  g_cleanup.store(&g_cleanupStorage);
  if (g_installed) return;
  g_installed = true;
  struct sigaction action = {};
  action.sa_handler = RemoveAndRaise;
  sigemptyset(&action.sa_mask);
  for (int sig : kCleanupSignals) sigaddset(&action.sa_mask, sig);
  // Nothing before this changes these signals, so what is found is what
  // the program started with: one ignored then (nohup) stays ignored.
  for (size_t i = 0; i < kCleanupCount; ++i) {
    g_handled[i] = sigaction(kCleanupSignals[i], nullptr, &g_previous[i]) == 0 &&
                   g_previous[i].sa_handler != SIG_IGN &&
                   sigaction(kCleanupSignals[i], &action, nullptr) == 0;
  }
}

// "." + `name` + ".rivlet-" + 8 random characters: the name of a temporary
// file that is to replace `name`. The name is cut where the whole would
// pass the host's limit on a name, at a character's start.
bool TempName(const std::string& name, std::string* temp) {
  constexpr std::string_view kMark = ".rivlet-";
  constexpr size_t kSuffix = 8;
  size_t keep = std::min(name.size(), size_t{NAME_MAX} - 1 - kMark.size() - kSuffix);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;
  unsigned char random[kSuffix];
#ifdef __EMSCRIPTEN__
  // Emscripten has no getrandom; getentropy gives the same bytes.
  if (getentropy(random, sizeof random) != 0) return false;
#else
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
#endif
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Built in a string of its own: assigned into `*temp`, which might be
  // `name` for all GCC 12 knows, the first copy draws -Wrestrict at -O2.
  std::string built = ".";
  built.append(name, 0, keep);
  built.append(kMark);
  for (unsigned char r : random) built += kDigits[r % 36];
  *temp = std::move(built);
  return true;
}

// Gives the new file `fd` what the old file `old` had, by the rule of
// CarryPermissions.
bool CarryFrom(const struct stat& old, int fd) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  const uid_t me = geteuid();
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && (me == 0 || old.st_uid == me)) {
    // Another owner only as root; another group only where the user
    // belongs to it. What could not be set shows in the check below.
    (void)fchown(fd, old.st_uid, old.st_gid);
    if (fstat(fd, &now) != 0) return false;
  }
  mode_t mode = old.st_mode & 07777;
  if (now.st_uid != old.st_uid) mode &= ~(S_ISUID | S_ISGID);
  if (now.st_gid != old.st_gid) mode &= ~S_ISGID;
  return (now.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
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
#ifdef __EMSCRIPTEN__
  // Emscripten starts with a mask of 0777, which leaves every new file
  // unreadable even to its maker; take a shell's.
  umask(022);
#endif
}

bool IsSafeHostName(std::string_view name) { return IsSafePosixName(name); }

THandle OpenForRead(const std::string& path) {
  return FileHandle(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

THandle OpenForUpdate(const std::string& path) {
  return FileHandle(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
}

bool CloseFile(THandle h) {
  if (h == kNoHandle) return true;
  const bool closed = close(Fd(h)) == 0;
  return closed && !InjectedFault(TFault::kClose);
}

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
  if (InjectedFault(TFault::kWrite)) return false;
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
  if (InjectedFault(TFault::kWrite)) return false;
  return length <= kMaxPosition && ftruncate(Fd(h), static_cast<off_t>(length)) == 0;
}

bool FileInfoOf(THandle h, TFileInfo* info) {
  struct stat st;
  if (fstat(Fd(h), &st) != 0) return false;
  *info = InfoOf(st);
  return true;
}

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
namespace {

// Copies through a window of the source mapped into memory, handed to
// pwrite: one copy of each byte, whole pages written whatever the source's
// offset. kNoMapping when the source cannot be mapped (a pipe, say) before
// anything is copied. The mapping is never read here, only by the kernel:
// a source that shrinks meanwhile makes pwrite fail with EFAULT, the end of
// the source, never a signal.
enum class TMapped { kDone, kReadFailed, kWriteFailed, kNoMapping };

TMapped CopyMapped(int src, uint64_t srcPos, int dst, uint64_t dstPos, uint64_t n, uint64_t* copied) {
  constexpr uint64_t kWindow = 1024 * 1024;
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  struct stat st;
  if (fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) return TMapped::kNoMapping;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (srcPos >= size) return TMapped::kDone;
  n = std::min(n, size - srcPos);  // the source ends there
  while (*copied < n) {
    const uint64_t at = srcPos + *copied;
    const uint64_t base = at - at % page;
    const uint64_t want = std::min(n - *copied, kWindow);
    const size_t length = static_cast<size_t>(want + (at - base));
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, src, static_cast<off_t>(base));
    if (map == MAP_FAILED) return *copied == 0 ? TMapped::kNoMapping : TMapped::kReadFailed;
    const char* from = static_cast<const char*>(map) + (at - base);
    uint64_t done = 0;
    bool ended = false, failed = false;
    while (done < want) {
      const ssize_t w = pwrite(dst, from + done, static_cast<size_t>(want - done),
                               static_cast<off_t>(dstPos + *copied + done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EFAULT) ended = true;  // the source was cut short
      if (w <= 0) {
        failed = !ended;
        break;
      }
      done += static_cast<uint64_t>(w);
    }
    munmap(map, length);
    *copied += done;
    if (failed) return TMapped::kWriteFailed;
    if (ended) return TMapped::kDone;
  }
  return TMapped::kDone;
}

}  // namespace
#endif

TCopy CopyRange(THandle src, uint64_t srcPos, THandle dst, uint64_t dstPos,
                uint64_t n, uint64_t* copied) {
  *copied = 0;
  if (InjectedFault(TFault::kWrite)) return TCopy::kWriteFailed;
  if (dstPos > kMaxPosition || n > kMaxPosition - dstPos) return TCopy::kWriteFailed;  // beyond any file
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
  // Where the two offsets do not lie alike within a page (contents in an
  // image lie at any multiple of 4), the kernel's copy between files puts
  // each page together from two and costs twice the work of one copy out
  // of a mapping. Small files are not worth a mapping.
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (n >= 64 * 1024 && srcPos % page != dstPos % page) {
    switch (CopyMapped(Fd(src), srcPos, Fd(dst), dstPos, n, copied)) {
      case TMapped::kDone:
        return TCopy::kDone;
      case TMapped::kReadFailed:
        return TCopy::kReadFailed;
      case TMapped::kWriteFailed:
        return TCopy::kWriteFailed;
      case TMapped::kNoMapping:
        break;
    }
  }
#endif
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
  if (InjectedFault(TFault::kCreate)) return kNoHandle;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp;
    if (!TempName(name, &temp)) return kNoHandle;
    const std::string candidate = dir + temp;
    Watch(kNoDir, candidate, false);
    // Private until CarryPermissions: what is written is no one else's
    // business before it takes the old file's place.
    int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *tempPath = candidate;
      return FileHandle(fd);
    }
    if (errno != EEXIST) return kNoHandle;
  }
  return kNoHandle;
}

bool CarryPermissions(const std::string& oldPath, THandle to) {
  struct stat old;
  const bool found = lstat(oldPath.c_str(), &old) == 0;
  if (!found && errno != ENOENT) return false;
  if (found && S_ISREG(old.st_mode)) return CarryFrom(old, Fd(to));
  // The usual permissions of a new file.
  const mode_t mask = umask(0);
  umask(mask);
  return fchmod(Fd(to), 0666 & ~mask) == 0;
}

bool LockExclusive(THandle h) {
  while (flock(Fd(h), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return true;  // no locks here: nobody else holds one
  }
  // A second descriptor of the same open file, never closed, holds the
  // lock until the process ends: the caller lets `h` go before the rename
  // that replaces the file, and another run must not take the old file
  // in between.
  fcntl(Fd(h), F_DUPFD_CLOEXEC, 3);
  return true;
}

bool SyncFile(THandle h) {
  if (InjectedFault(TFault::kSync)) return false;
#ifdef F_FULLFSYNC
  // Where fsync stops at the drive's cache (macOS), this reaches the disk.
  if (fcntl(Fd(h), F_FULLFSYNC) == 0) return true;
#endif
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
  while (fdatasync(Fd(h)) != 0) {
#else
  while (fsync(Fd(h)) != 0) {
#endif
    if (errno != EINTR) return errno == EINVAL;  // a file that cannot be synced (a pipe, say) has nothing to keep
  }
  return true;
}

void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

bool ReplaceFile(const std::string& tempPath, const std::string& path) {
  if (InjectedFault(TFault::kRename)) return false;
  return rename(tempPath.c_str(), path.c_str()) == 0;
}

void ArmInterruptCleanup(const std::string& tempPath) { ArmCleanup(AT_FDCWD, tempPath); }

// The handlers stay: with nothing armed they end the process as the
// signal would have (an unpack arms and disarms once per replaced file,
// which must not cost system calls).
void DisarmInterruptCleanup() { g_cleanup.store(nullptr); }

void RunInterruptCleanup() {
  const TCleanup* c = g_cleanup.exchange(nullptr);
  if (c != nullptr) unlinkat(c->dirFd, c->name.c_str(), 0);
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

namespace {

// After a make of `name` that failed: kExists when a directory (not a
// link to one) has the name.
TMakeDir NotMade(TDirHandle dir, const std::string& name) {
  struct stat st;
  return errno == EEXIST && fstatat(Fd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)
             ? TMakeDir::kExists
             : TMakeDir::kFailed;
}

}  // namespace

TMakeDir MakeDirectoryAt(TDirHandle dir, const std::string& name) {
  Watch(dir, name, true);
  if (mkdirat(Fd(dir), name.c_str(), 0777) != 0) return NotMade(dir, name);
  Step(TStep::kDirectoryMade, Fd(dir), name);
  return TMakeDir::kCreated;
}

TMakeDir MakeDirectoryAndOpen(TDirHandle dir, const std::string& name, TDirHandle* made) {
  *made = kNoDir;
  Watch(dir, name, true);
  if (mkdirat(Fd(dir), name.c_str(), 0777) != 0) return NotMade(dir, name);
  // POSIX has no call that makes a directory and opens it: its identity is
  // taken at once, and what is opened afterwards must have it, be no link,
  // and belong to this user (a directory planted by another user before
  // the identity was taken fails there).
  struct stat madeSt;
  const bool known = fstatat(Fd(dir), name.c_str(), &madeSt, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(madeSt.st_mode) && madeSt.st_uid == geteuid();
  Step(TStep::kDirectoryMade, Fd(dir), name);
  if (!known) return TMakeDir::kCreated;
  const int fd = openat(Fd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return TMakeDir::kCreated;
  if (fstat(fd, &st) != 0 || !(IdOf(st) == IdOf(madeSt))) {
    close(fd);
    return TMakeDir::kCreated;
  }
  *made = DirHandle(fd);
  return TMakeDir::kCreated;
}

THandle OpenFileAt(TDirHandle dir, const std::string& name) {
  return FileHandle(openat(Fd(dir), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

namespace {

// A directory only this user can add names to: owned by it and writable
// by no group or other. No one else can have planted a second name for a
// file there.
bool IsPrivateDirectory(int dirFd) {
  struct stat st;
  return fstat(dirFd, &st) == 0 && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

enum class TExisting { kUsed, kMissing, kRefused, kReplace };

// Opens the plain file already at `name` in a private directory, to be
// rewritten in place when it has no other name. kReplace when it has other
// names (or cannot be opened for writing, as a read-only file): a new file
// must take its place. `*old` receives what was found.
TExisting OpenExisting(int dirFd, const std::string& name, const TFileId& keep, int* fd,
                       struct stat* old, TCreated* created) {
  *fd = openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat& st = *old;
  if (*fd < 0) {
    if (errno == ENOENT) return TExisting::kMissing;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? TExisting::kMissing : TExisting::kRefused;
    }
  } else {
    Step(TStep::kExistingOpened, dirFd, name);
    if (fstat(*fd, &st) != 0) {
      close(*fd);
      return TExisting::kRefused;
    }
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

// What is at `name` in a directory where others may add names: nothing is
// opened there, so no file that might have a name elsewhere.
TExisting ExamineExisting(int dirFd, const std::string& name, const TFileId& keep,
                          struct stat* old, TCreated* created) {
  if (fstatat(dirFd, name.c_str(), old, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? TExisting::kMissing : TExisting::kRefused;
  if (!S_ISREG(old->st_mode) || IdOf(*old) == keep) return TExisting::kRefused;
  created->replaced = true;
  created->replacedId = IdOf(*old);
  return TExisting::kReplace;
}

// Replaces the file at `name` in `dirFd`, which was `old`, by a new file:
// created exclusively under a temporary name beside it, given the old
// file's permissions and owner, and renamed over the name. Whatever the
// name leads to meanwhile, only this new file is ever written.
int ReplaceAt(int dirFd, const std::string& name, const struct stat& old) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp;
    if (!TempName(name, &temp)) return -1;
    Watch(DirHandle(dirFd), temp, false);
    // Private until its permissions are the old file's.
    int fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // An interruption from here to the rename removes it, as it does a
    // pack's new image.
    ArmCleanup(dirFd, temp);
    Step(TStep::kReplacementMade, dirFd, temp);
    if (CarryFrom(old, fd) && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) == 0) {
      DisarmInterruptCleanup();
      return fd;
    }
    close(fd);
    RunInterruptCleanup();
    return -1;
  }
  return -1;
}

// Whether the latest name asked for already existed: the next one most
// likely does as well (a tree unpacked over an earlier copy) or does not
// (a new tree), and the first call made for it then settles it.
bool g_lastExisted = false;

// A new file, made only where nothing has its name, never through a link.
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

THandle CreateFileAt(TDirHandle dir, const std::string& name, const TFileId& keep,
                     TCreated* created) {
  *created = TCreated{};
  Watch(dir, name, false);
  if (InjectedFault(TFault::kCreate)) return kNoHandle;
  const int flags = kNewFileFlags;
  int fd = -1;
  if (!g_lastExisted) {
    fd = openat(Fd(dir), name.c_str(), flags, 0666);
    if (fd >= 0 || errno != EEXIST) return FileHandle(fd);
  }
  // In a private directory a file with no other name is rewritten where it
  // is: freeing its blocks and allocating new ones would cost several
  // times the copy of a small file. What is checked is the file opened, so
  // a name swapped meanwhile changes nothing. Anywhere else a second name
  // may be planted and removed again between any two calls, so nothing
  // there is opened for writing: a new file takes the name.
  struct stat old;
  const TExisting existing = IsPrivateDirectory(Fd(dir))
                                 ? OpenExisting(Fd(dir), name, keep, &fd, &old, created)
                                 : ExamineExisting(Fd(dir), name, keep, &old, created);
  switch (existing) {
    case TExisting::kUsed:
      g_lastExisted = true;
      return FileHandle(fd);
    case TExisting::kRefused:
      return kNoHandle;
    case TExisting::kReplace:
      g_lastExisted = true;
      return FileHandle(ReplaceAt(Fd(dir), name, old));
    case TExisting::kMissing:
      g_lastExisted = false;
      break;
  }
  return FileHandle(openat(Fd(dir), name.c_str(), flags, 0666));
}

THandle CreateNewFileAt(TDirHandle dir, const std::string& name, bool* existed) {
  *existed = false;
  Watch(dir, name, false);
  if (InjectedFault(TFault::kCreate)) return kNoHandle;
  const int fd = openat(Fd(dir), name.c_str(), kNewFileFlags, 0666);
  *existed = fd < 0 && errno == EEXIST;
  return FileHandle(fd);
}

bool WriteStdoutUtf8(const char* data, size_t n) { return WriteStdout(data, n); }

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

void WatchSteps(TStepWatch watch) { g_stepWatch = watch; }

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

// ----------------------------------------------------------- why it failed

namespace {

TFailureCode CodeOf(int err) {
  switch (err) {
    case ENOENT:
      return TFailureCode::kNotFound;
    case EBUSY:
    case ETXTBSY:
      return TFailureCode::kInUse;
    case EACCES:
    case EPERM:
    case EROFS:
      return TFailureCode::kDenied;
    default:
      return TFailureCode::kOther;
  }
}

}  // namespace

std::string FailureReason(const std::string& path) {
  const TFailureCode code = CodeOf(errno);
  return DescribeFailure(code, InfoOfPath(path, false), InfoOfPath(ParentFolder(path), true).kind != TKind::kDirectory);
}

std::string FailureReasonAt(TDirHandle dir, const std::string& name) {
  const TFailureCode code = CodeOf(errno);
  return DescribeFailure(code, InfoAt(dir, name, false), false);
}
