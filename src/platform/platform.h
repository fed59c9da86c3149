// The file-system services every other module uses. Nothing outside this
// module talks to the operating system: platform_posix.cpp and
// platform_win32.cpp each implement this header for one system (CMake picks
// one), so a port touches nothing else.
//
// Paths and names are UTF-8 here on every system; an implementation
// converts at its own boundary (to UTF-16 and the long-path form on
// Windows). Paths use the host's separator (kPathSeparator); '/' is
// accepted as a separator on every system.
//
// Trees are walked by directory handle: a directory is opened once and
// everything inside it is opened, created, listed and examined relative to
// that handle, so no path is resolved from the root again while a tree is
// walked, whatever its depth, and a directory swapped for a link meanwhile
// cannot redirect anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr std::string_view kLineEnd = "\n";
#endif

inline constexpr bool IsPathSeparator(char c) { return c == '/' || c == kPathSeparator; }

// A drive letter and a colon alone ("M:"): on Windows that drive's current
// folder, as in a command prompt ("M:." once a separator follows it).
inline constexpr bool IsBareDrive(std::string_view path) {
  return kPathSeparator == '\\' && path.size() == 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// An open file. Callers only pass it back.
enum class THandle : intptr_t {};
inline constexpr THandle kNoHandle = static_cast<THandle>(-1);

// An open directory. Callers only pass it back.
enum class TDirHandle : intptr_t {};
inline constexpr TDirHandle kNoDir = static_cast<TDirHandle>(-1);

// Identity of a file on the host (device and inode; volume serial number
// and file index): two names of one file have equal identities.
struct TFileId {
  uint64_t volume = 0;
  uint64_t file = 0;
  bool operator==(const TFileId&) const = default;
};

struct TFileIdHash {
  size_t operator()(const TFileId& id) const {
    return static_cast<size_t>(id.file * 0x9E3779B97F4A7C15u ^ id.volume);
  }
};

// What is found at a name. kLink only where links are not followed.
enum class TKind { kMissing, kFile, kDirectory, kLink, kOther, kUnreadable };

struct TFileInfo {
  TKind kind = TKind::kMissing;
  TFileId id;
  uint64_t size = 0;  // files only
};

// ---------------------------------------------------------------- process

// Called once at start: a write beyond a file-size limit, or to a pipe
// whose reader has gone, fails with an error instead of ending the process;
// and a standard stream left closed is held, so that no file opened later
// takes its place.
void InitPlatform();

// True when the name may be created on this host without meaning anything
// but an entry of its directory: not empty, ".", "..", and nothing the host
// reads as a separator, a device or a stream.
bool IsSafeHostName(std::string_view name);

// ------------------------------------------------------------ open files

// Opens an existing file for reading, following links, without blocking on
// a FIFO or device; kNoHandle on failure. Other programs may keep using it.
THandle OpenForRead(const std::string& path);

// Opens an existing file for reading and writing in place (a flash dump
// being patched); kNoHandle on failure.
THandle OpenForUpdate(const std::string& path);

// False when the system reports an error on closing (data not written).
bool CloseFile(THandle h);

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

// Kind (kFile, kDirectory or kOther), identity and length of an open file.
bool FileInfoOf(THandle h, TFileInfo* info);

enum class TCopy { kDone, kReadFailed, kWriteFailed };

// Copies `n` bytes from `src` at `srcPos` to `dst` at `dstPos`, through the
// kernel where it can, else in bounded pieces. `*copied` receives the count
// copied, which is short when `src` ends early. An error the kernel's copy
// cannot pin on one side counts as a failed write: the safer guess for a
// file being written.
TCopy CopyRange(THandle src, uint64_t srcPos, THandle dst, uint64_t dstPos,
                uint64_t n, uint64_t* copied);

// ------------------------------------------------------------------ paths

// What is at `path`, following a link in its last component or not.
TFileInfo InfoOfPath(const std::string& path, bool followLinks);

enum class TMakeDir { kCreated, kExists, kFailed };

// Makes one directory level. kExists only when a real directory (not a
// link to one) is already there.
TMakeDir MakeDirectory(const std::string& path);

bool RemoveFile(const std::string& path);

// ---------------------------------------------------- writing atomically

// Creates a new, empty file beside `path` (in the same directory) named
// "." + the last component of `path` + ".rivlet-" + a random suffix of 8
// characters, exclusively and without following a link; its name goes to
// `*tempPath`. Where that would pass the host's limit on a name (255
// bytes), the component is cut to fit and the suffix kept. Until
// CarryPermissions gives it its own, only this user may open it.
// kNoHandle on failure.
THandle CreateTempBeside(const std::string& path, std::string* tempPath);

// Gives the new file `to`, written to replace the file at `oldPath`, what
// the old file had: its permission bits and, where this user may set them
// (as root, or owning the old file), its owner and group. Set-user-ID is
// kept only when the owner is the old one, set-group-ID only when owner
// and group both are: neither ever reaches a file another user owns. With
// no file at `oldPath`, or a link there (replaced itself), `to` gets the
// usual permissions of a new file. False when the old file cannot be
// examined or the permissions cannot be set. Call it once the file is
// written: a write by a user other than root clears set-user-ID. (Windows:
// the old file's access control list.)
bool CarryPermissions(const std::string& oldPath, THandle to);

// Takes an exclusive advisory lock on the whole file, without waiting: so
// two runs never patch one flash dump at once. False when another holder
// has it. A file system that cannot lock at all counts as locked (no one
// else can hold it then). The lock lasts at least until `h` is closed; on
// POSIX until the process ends, so that it still covers the rename that
// replaces the file after `h` was let go.
bool LockExclusive(THandle h);

// Makes what was written to `h` durable before a rename puts it in place:
// its data and length reach the disk (fdatasync, F_FULLFSYNC where there
// is one; FlushFileBuffers on Windows), so a power cut after the rename
// cannot leave an empty or partial file under the name. False on failure.
bool SyncFile(THandle h);

// After a rename into the directory that holds `path`: makes the new
// entry durable there too. Best effort: the rename is done either way.
// (Windows: the rename itself writes through.)
void SyncDirectoryOf(const std::string& path);

// Renames `tempPath` over `path` in one step: a file or link at `path` is
// replaced (a link itself, never the file it points to).
bool ReplaceFile(const std::string& tempPath, const std::string& path);

// Until disarmed, an interruption (SIGINT, SIGTERM, SIGHUP, SIGQUIT; a
// console close or Ctrl-C on Windows) removes `tempPath` before the process
// ends as it would have. (CreateFileAt arms the same path for the new file
// that replaces an old one, from its creation to its rename: one file is
// armed at a time.) A signal that was ignored when the program started
// (as under nohup, or SIGINT for a job started in the background) stays
// ignored. Arm only once the file exists.
void ArmInterruptCleanup(const std::string& tempPath);
void DisarmInterruptCleanup();
// Removes the armed file now and disarms: for a run that ends abruptly
// (out of memory) with the file still in place.
void RunInterruptCleanup();

// ------------------------------------------------------------ directories

// Opens the directory at `path`, following links (the user named it).
TDirHandle OpenDirectory(const std::string& path);

// Opens the directory `name` inside `parent`; ".." opens the parent's
// parent. With `followLinks` false a link there is never followed (the
// open fails). kNoDir on failure or when `name` is not a directory.
TDirHandle OpenDirectoryAt(TDirHandle parent, const std::string& name, bool followLinks);

void CloseDirectory(TDirHandle dir);
bool DirectoryIdOf(TDirHandle dir, TFileId* id);

struct TDirEntry {
  std::string name;  // as the host stores it, converted to UTF-8
  TKind kind;        // after following links: kFile, kDirectory, kOther, kUnreadable,
                     // or kLink for a link that leads nowhere
  uint64_t size = 0; // files only
  TFileId id;
};

// Lists a directory, links followed, "." and ".." left out. False when the
// directory cannot be read.
bool ListDirectory(TDirHandle dir, std::vector<TDirEntry>* entries);

// What is at `name` inside `dir`, following a link there or not.
TFileInfo InfoAt(TDirHandle dir, const std::string& name, bool followLinks);

// Makes the directory `name` inside `dir`. kExists only when a real
// directory (not a link to one) is already there.
TMakeDir MakeDirectoryAt(TDirHandle dir, const std::string& name);

// Makes the directory `name` inside `dir` and opens it as the directory
// this call made, never through a link: kCreated with `*made` open on it,
// or kNoDir when what has the name by then is not that directory (another
// user swapped it); kExists or kFailed as MakeDirectoryAt, with `*made`
// kNoDir.
TMakeDir MakeDirectoryAndOpen(TDirHandle dir, const std::string& name, TDirHandle* made);

// Opens the file `name` inside `dir` for reading, following links, without
// blocking on a FIFO or device.
THandle OpenFileAt(TDirHandle dir, const std::string& name);

struct TCreated {
  bool replaced = false;  // a file of that name was there ...
  TFileId replacedId;     // ... with this identity
  bool inPlace = false;   // ... and is the file opened: cut it to what is written
  uint64_t oldSize = 0;   // ... whose length was this
};

// Opens the file `name` inside `dir` for writing, without following a link
// and never writing into a file that may have a name outside `dir`. A new
// file is created exclusively. A plain file already there is rewritten in
// place only in a private directory (owned by this user, writable by no
// group or other, as the open handle tells), where no one else can have
// planted a second name, and only when it has no other name; it keeps its
// permissions and owner. Anywhere else, or with other names, a new file is
// created exclusively under a temporary name in `dir`, given the old one's
// permissions and owner as CarryPermissions does, and renamed over it, so
// the other names keep their contents. Windows always replaces, at once:
// when the rename fails (another program holds the old file), the new file
// is removed and the old one stays as it was. The file `keep` (the image
// being read), a link, directory, device or FIFO there is left alone.
// kNoHandle on failure.
THandle CreateFileAt(TDirHandle dir, const std::string& name, const TFileId& keep,
                     TCreated* created);

// Creates the file `name` inside `dir` for writing only when nothing has
// that name: never a link followed, never an existing file opened.
// kNoHandle on failure, with `*existed` true when something had the name.
THandle CreateNewFileAt(TDirHandle dir, const std::string& name, bool* existed);
// ----------------------------------------------------------- why it failed

// Why a call of this layer that just failed on `path` (or on `name` inside
// `dir`) failed, in a user's words: "no such file", "its parent folder does
// not exist", "is a folder", "in use by another program" or "permission
// denied"; empty when neither the system's report nor what is at the name
// tells more. Call it right after the failure: the system's report (errno,
// GetLastError) is read before anything else.
std::string FailureReason(const std::string& path);
std::string FailureReasonAt(TDirHandle dir, const std::string& name);

// ---------------------------------------------------------------- output

// Writes to standard output, unbuffered (callers buffer). On a console the
// text is shown in its own encoding; elsewhere it goes out as UTF-8 bytes,
// except on Windows, where a process with a console writes redirected text
// in the console's output code page ('?' for what the page lacks). False
// when it could not all be written.
bool WriteStdout(const char* data, size_t n);
// The same for text meant for programs: redirected, it goes out as the
// UTF-8 bytes it is, whatever the console's code page.
bool WriteStdoutUtf8(const char* data, size_t n);
bool StdoutIsTerminal();

#ifdef _WIN32
// ------------------------------------------------ started from the desktop

// True when this process is the only one attached to its console: the
// window was opened for it and closes when it ends.
bool ConsoleOfItsOwn();

// True when standard input and standard output are both the console.
bool StandardStreamsOnConsole();

// Writes text to the console window itself, whatever standard output is;
// false without a console.
bool WriteToConsole(std::string_view text);

// Waits until a key is pressed in the console.
void WaitForKey();
#endif

// ------------------------------------------------------------ test seams

// Called before every file is created for writing and every directory is
// made inside a directory handle (`dir` and `name`), or by path (`dir` is
// kNoDir, `name` the path). Tests watch where things go through it.
using TCreateWatch = void (*)(TDirHandle dir, const std::string& name, bool isDirectory);
void WatchCreations(TCreateWatch watch);

// Makes the `n`th call from now (1: the next one) of an operation fail as
// the system would report it; 0 turns it off. kCreate is the creation of a
// file for writing (an image's new file, an extracted file), kWrite every
// write into a file (a copy and a change of length included), kClose every
// close of a file, kRename the renaming of a new image over the old one,
// kSync the syncing of a new image or dump before that. True when a
// failure asked for earlier has happened since.
enum class TFault { kCreate, kWrite, kClose, kRename, kSync };
bool FailNth(TFault op, int n);

// Called at the points of a run where another user could change a
// directory between two calls: right after the directory `name` was made
// inside `dir` (kDirectoryMade, before it is opened), and right after a
// file already at `name` was opened to be rewritten in place
// (kExistingOpened, before it is examined), and right after the new file
// that is to replace one was created under its temporary name `name`
// (kReplacementMade, POSIX; before it is renamed). Tests make their change
// there.
enum class TStep { kDirectoryMade, kExistingOpened, kReplacementMade };
using TStepWatch = void (*)(TStep step, TDirHandle dir, const std::string& name);
void WatchSteps(TStepWatch watch);

#ifdef _WIN32
// The directory or file with identity `id` is taken for a reparse point (a
// junction or symbolic link) wherever links are not to be followed, as if
// it were one: Wine makes none. An identity of zeros turns it off.
void PresentAsReparsePoint(const TFileId& id);
#endif

// The path of an open directory as the host resolves it now (tests only).
bool DirectoryPathOf(TDirHandle dir, std::string* path);
