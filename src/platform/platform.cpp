/*
 * Implements the platform services on POSIX calls. Files are read and written at explicit offsets
 * with pread and pwrite, so no call depends on a shared file position, and each loop retries after
 * EINTR. CopyRange prefers copy_file_range and falls back to a buffered read/write loop only when
 * the kernel refuses before any byte is copied. Identities come from stat's device and inode pair.
 * InitPlatform turns broken pipes and size limits into failed writes instead of signals.
 */
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace {

TFileId IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Errors after which copy_file_range cannot serve this pair of files and a
// plain read/write loop should do the job instead.
bool KernelCopyUnsupported(int err) {
  return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP ||
         err == EPERM || err == EBADF || err == ETXTBSY;
}

constexpr size_t kCopyBufferSize = 256 * 1024;

TCopy CopyByReadWrite(THandle src, uint64_t srcPos, THandle dst, uint64_t dstPos,
                      uint64_t n, uint64_t* copied) {
  // The buffer is on the heap rather than the stack, and unique_ptr frees it on every return.
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  while (*copied < n) {
    // Example: n of 600 KiB is copied as 256, 256, then 88 KiB.
    size_t want = static_cast<size_t>(std::min<uint64_t>(n - *copied, kCopyBufferSize));
    int64_t got = ReadAt(src, srcPos + *copied, buffer.get(), want);
    if (got < 0) return TCopy::kReadFailed;
    // A short source leaves *copied below n while still returning kDone; the caller compares the
    // two.
    if (got == 0) break;  // source ended early
    if (!WriteAt(dst, dstPos + *copied, buffer.get(), static_cast<size_t>(got)))
      return TCopy::kWriteFailed;
    *copied += static_cast<uint64_t>(got);
  }
  return TCopy::kDone;
}

}  // namespace

void InitPlatform() {
  // A standard stream the caller left closed would be taken by the next
  // file opened, and the lines meant for standard output written into it:
  // into the image being packed, say. Hold each such slot with /dev/null,
  // opened for reading only, so writes to it still fail and are noticed.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDONLY | O_CLOEXEC);
  // With SIGXFSZ ignored, a write past the file-size limit fails with EFBIG. With SIGPIPE ignored,
  // a write to a pipe with no reader fails with EPIPE. In both cases WriteAt and WriteStdout
  // return false instead of the process ending.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

THandle OpenForRead(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO.
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

THandle CreateForWrite(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

THandle OpenForOverwrite(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link in the last component. Without O_TRUNC, the bytes
  // already there stay in place.
  return open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
}

void CloseFile(THandle h) {
  if (h != kNoHandle) close(h);
}

int64_t ReadAt(THandle h, uint64_t pos, void* dest, size_t n) {
  char* out = static_cast<char*>(dest);
  size_t done = 0;
  while (done < n) {
    // pread takes a signed off_t, so a position past INT64_MAX is treated as the end of the file
    // instead of becoming a negative offset.
    if (pos + done > static_cast<uint64_t>(INT64_MAX)) break;  // beyond any file
    ssize_t r = pread(h, out + done, n - done, static_cast<off_t>(pos + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // At the end of the file the partial count is returned; callers spot the short read by
    // comparing it with n.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

int64_t ReadOnce(THandle h, uint64_t pos, void* dest, size_t n) {
  if (pos > static_cast<uint64_t>(INT64_MAX)) return 0;  // beyond any file
  for (;;) {
    // Unlike ReadAt, a short result is returned as it is, without asking again.
    ssize_t r = pread(h, dest, n, static_cast<off_t>(pos));
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

bool WriteAt(THandle h, uint64_t pos, const void* src, size_t n) {
  const char* in = static_cast<const char*>(src);
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(h, in + done, n - done, static_cast<off_t>(pos + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that reports zero bytes without an error would loop forever, so it counts as a
    // failure.
    if (w == 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool SetFileLength(THandle h, uint64_t length) {
  return ftruncate(h, static_cast<off_t>(length)) == 0;
}

bool FileSizeOf(THandle h, uint64_t* size) {
  struct stat st;
  if (fstat(h, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileIdOf(THandle h, TFileId* id) {
  struct stat st;
  if (fstat(h, &st) != 0) return false;
  *id = IdOf(st);
  return true;
}

bool FileInfoOf(THandle h, TFileInfo* info) {
  struct stat st;
  if (fstat(h, &st) != 0) return false;
  info->id = IdOf(st);
  info->size = static_cast<uint64_t>(st.st_size);
  // Only a regular file is plain; directories, devices and FIFOs are not.
  info->plain = S_ISREG(st.st_mode);
  return true;
}

TCopy CopyRange(THandle src, uint64_t srcPos, THandle dst, uint64_t dstPos,
                uint64_t n, uint64_t* copied) {
  *copied = 0;
  while (*copied < n) {
    if (srcPos + *copied > static_cast<uint64_t>(INT64_MAX)) break;  // nothing there
    loff_t in = static_cast<loff_t>(srcPos + *copied);
    loff_t out = static_cast<loff_t>(dstPos + *copied);
    // Each kernel call asks for at most 1 GiB. The kernel may copy less, and the loop advances by
    // what it reports.
    size_t want = static_cast<size_t>(std::min<uint64_t>(n - *copied, 1u << 30));
    // in and out are local copies rebuilt from *copied on each pass, so neither file's own
    // position is used or moved.
    ssize_t r = copy_file_range(src, &in, dst, &out, want, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // The fallback is taken only when nothing has been copied yet. CopyByReadWrite then starts
      // from *copied (0) and writes the destination once, from the start.
      if (*copied == 0 && KernelCopyUnsupported(errno))
        return CopyByReadWrite(src, srcPos, dst, dstPos, n, copied);
      return TCopy::kWriteFailed;
    }
    if (r == 0) break;  // source ended early
    *copied += static_cast<uint64_t>(r);
  }
  return TCopy::kDone;
}

TMakeDir MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return TMakeDir::kCreated;
  struct stat st;
  // lstat, not stat, so a link to a directory at the name gives kFailed rather than kExists.
  if (errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return TMakeDir::kExists;
  return TMakeDir::kFailed;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  // stat follows a link, so a link to a directory counts as one.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathIdOf(const std::string& path, TFileId* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *id = IdOf(st);
  return true;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool ListDirectory(const std::string& path, std::vector<TDirEntry>* entries) {
  entries->clear();
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  int fd = dirfd(dir);
  bool ok = true;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(dir);
    if (e == nullptr) {
      // readdir returns null both at the end and on an error; errno, cleared before each call,
      // tells the two apart.
      ok = errno == 0;
      break;
    }
    const char* name = e->d_name;
    // Only "." and ".." are skipped here; other names beginning with '.' are listed.
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    TDirEntry entry;
    entry.name = name;
    struct stat st;
    // With flags 0, fstatat follows a link. A link that leads nowhere, or an entry removed since
    // readdir, gets kBroken.
    if (fstatat(fd, name, &st, 0) != 0) {
      entry.kind = TEntryKind::kBroken;
    } else {
      entry.id = IdOf(st);
      if (S_ISDIR(st.st_mode)) {
        entry.kind = TEntryKind::kDirectory;
      } else if (S_ISREG(st.st_mode)) {
        entry.kind = TEntryKind::kFile;
        entry.size = static_cast<uint64_t>(st.st_size);
      } else {
        entry.kind = TEntryKind::kOther;
      }
    }
    entries->push_back(std::move(entry));
  }
  closedir(dir);
  return ok;
}

bool WriteStdout(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, data, n);
    if (w < 0 && errno == EINTR) continue;
    // As in WriteAt, a write of zero bytes counts as a failure instead of looping.
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
