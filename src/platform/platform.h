// The file-system services every other module uses. Nothing outside this
// module talks to the operating system, so a port replaces this pair only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using THandle = int;
constexpr THandle kNoHandle = -1;

// Identity of a file on the host: two paths name the same file when their
// identities are equal.
struct TFileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const TFileId&) const = default;
};

// Called once at start: a write beyond a file-size limit, or to a pipe whose
// reader has gone, must fail with an error, not end the process; and a
// standard stream left closed is held, so no file opened later takes its
// place.
void InitPlatform();

// Opens an existing file for reading; kNoHandle on failure.
THandle OpenForRead(const std::string& path);

// Creates a new file for writing, replacing a plain file of that name.
// kNoHandle on failure.
THandle CreateForWrite(const std::string& path);

// Opens `path` for writing without following a symbolic link in its last
// component and without blocking on special files. An existing file keeps
// its contents until the caller truncates it.
THandle OpenForOverwrite(const std::string& path);

void CloseFile(THandle h);

// Reads up to `n` bytes at `pos`. Returns the count delivered (fewer at the
// end of the file), or -1 on a read error.
int64_t ReadAt(THandle h, uint64_t pos, void* dest, size_t n);

// One read of up to `n` bytes at `pos`: returns the count delivered, 0 at
// the end of the file, or -1 on a read error. A plain file delivers fewer
// than `n` bytes only where it ends.
int64_t ReadOnce(THandle h, uint64_t pos, void* dest, size_t n);

// Writes all `n` bytes at `pos`; false on any failure.
bool WriteAt(THandle h, uint64_t pos, const void* src, size_t n);

// Sets the length of the file, zero-filling when it grows.
bool SetFileLength(THandle h, uint64_t length);

bool FileSizeOf(THandle h, uint64_t* size);
bool FileIdOf(THandle h, TFileId* id);

struct TFileInfo {
  TFileId id;
  uint64_t size = 0;
  bool plain = false;  // a regular file, not a device, pipe or directory
};

// Identity, length and kind of an open file in one query.
bool FileInfoOf(THandle h, TFileInfo* info);

enum class TCopy { kDone, kReadFailed, kWriteFailed };

// Copies `n` bytes from `src` at `srcPos` to `dst` at `dstPos`, through the
// kernel when it can. `*copied` receives the count copied, which is short
// when `src` ends early. An error the kernel's copy cannot pin on one side
// counts as a failed write: the safer guess for an image being written.
TCopy CopyRange(THandle src, uint64_t srcPos, THandle dst, uint64_t dstPos,
                uint64_t n, uint64_t* copied);

enum class TMakeDir { kCreated, kExists, kFailed };

// Makes one directory level. kExists only when a real directory (not a
// link to one) is already there.
TMakeDir MakeDirectory(const std::string& path);

// True when `path` is a directory, following links.
bool IsDirectory(const std::string& path);

bool PathIdOf(const std::string& path, TFileId* id);
bool RemoveFile(const std::string& path);

enum class TEntryKind { kFile, kDirectory, kOther, kBroken };

struct TDirEntry {
  std::string name;      // as the host stores it
  TEntryKind kind;       // after following links
  uint64_t size = 0;     // files only
  TFileId id;
};

// Lists a directory, links followed, "." and ".." left out. False when the
// directory cannot be read.
bool ListDirectory(const std::string& path, std::vector<TDirEntry>* entries);

// Standard output, unbuffered; callers buffer. False when not all was
// written.
bool WriteStdout(const char* data, size_t n);
bool StdoutIsTerminal();
