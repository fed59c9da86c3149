// The test helpers that touch the file system or start the tool, on
// Windows. Paths are UTF-8 in the tests and go to the system in the
// long-path form, so deep trees and any Unicode name work here as they do
// for the tool.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <memory>
#include <cwchar>
#include <stdexcept>

#include "test_util.h"

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call, with no buffer, returns the length
// needed and the second fills a string of exactly that length. MB_ERR_INVALID_CHARS makes any
// invalid byte sequence return 0, which is thrown with the text. Empty text returns early because
// a zero-length conversion also reports 0.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("not UTF-8: " + text);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// The same two-pass conversion back to UTF-8: measure with a null buffer, then fill a string of
// that size.
std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
}

// Absolute, with backslashes, in the long-path form.
std::wstring LongPath(const std::string& path) {
  // A path already starting with "\\?\" is returned as it is; anything else is made absolute
  // first.
  std::wstring wide = Wide(path);
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  // Called with size 0, GetFullPathNameW returns the length including the terminator. The second
  // call returns the length without it, so the resize drops the trailing null.
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  full.resize(GetFullPathNameW(wide.c_str(), n, full.data(), nullptr));
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  // "\\server\share\d" loses its two leading backslashes and becomes "\\?\UNC\server\share\d"; a
  // drive path "C:\t\x" becomes "\\?\C:\t\x".
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// One directory entry with its attribute bits, as both NamesIn overloads return it.
struct TName {
  std::wstring name;
  DWORD attributes;
};

// Reparse points such as symbolic links and junctions count as non-directories, so the walkers
// here list or remove the link itself and never descend into its target.
bool IsRealDirectory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The entries of the directory `dir` (long form), "." and ".." left out.
std::vector<TName> NamesIn(const std::wstring& dir) {
  std::vector<TName> names;
  WIN32_FIND_DATAW data;
  // FindExInfoBasic leaves out short 8.3 names. A directory that cannot be listed yields an empty
  // list, not an error.
  HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back({name, data.dwFileAttributes});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // Sorted by UTF-16 code unit, so callers see the same order whatever order the file system
  // returns.
  std::sort(names.begin(), names.end(), [](const TName& a, const TName& b) { return a.name < b.name; });
  return names;
}

// Opens `name` inside the open directory `dir` by handle, so that trees
// deeper than any path (as Wine resolves paths, 4,096 bytes) are reached.
HANDLE OpenIn(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options) {
  UNICODE_STRING unicodeName;
  unicodeName.Buffer = const_cast<PWSTR>(name.c_str());
  // UNICODE_STRING lengths are in bytes and exclude any terminator.
  unicodeName.Length = unicodeName.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  // The name is resolved relative to the handle `dir`, so only this one component is looked up,
  // never the whole path. OBJ_CASE_INSENSITIVE matches names the way the Win32 calls do.
  InitializeObjectAttributes(&attributes, &unicodeName, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE h = nullptr;
  const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // SYNCHRONIZE together with FILE_SYNCHRONOUS_IO_NONALERT makes the handle work with ordinary
  // blocking ReadFile and WriteFile.
  NTSTATUS status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // Negative NTSTATUS values are errors. They are mapped to INVALID_HANDLE_VALUE so callers test
  // the same value they test for CreateFileW.
  return status < 0 ? INVALID_HANDLE_VALUE : h;
}

// The rights needed to list a directory, open children through it and read its attributes.
constexpr ACCESS_MASK kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
// opens a link itself rather than its target. `extra` adds rights, such as the DELETE that
// RemoveTree needs.
HANDLE OpenDir(const std::string& path, ACCESS_MASK extra = 0) {
  return CreateFileW(LongPath(path).c_str(), kDirAccess | extra | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The entries of an open directory, "." and ".." left out.
std::vector<TName> NamesIn(HANDLE dir) {
  std::vector<TName> names;
  constexpr size_t kSize = 64 * 1024;
  // The buffer is allocated as uint64_t so entries start 8-byte aligned for FILE_ID_BOTH_DIR_INFO.
  std::unique_ptr<uint64_t[]> buffer(new uint64_t[kSize / 8]);
  // The first query uses the restart class, which rewinds the listing. This lets RemoveTree list
  // the same handle again after returning from a subdirectory. Later queries continue from where
  // the previous batch ended.
  FILE_INFO_BY_HANDLE_CLASS query = FileIdBothDirectoryRestartInfo;
  // The loop ends when the call fails, which it does once no entries remain.
  while (GetFileInformationByHandleEx(dir, query, buffer.get(), kSize)) {
    query = FileIdBothDirectoryInfo;
    const char* at = reinterpret_cast<const char*>(buffer.get());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      // FileNameLength is in bytes and the name is not null-terminated.
      const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back({name, e->FileAttributes});
      // NextEntryOffset 0 marks the last entry in this batch.
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  std::sort(names.begin(), names.end(), [](const TName& a, const TName& b) { return a.name < b.name; });
  return names;
}

// Removes what the open handle `h` stands for once it is closed.
void RemoveOnClose(HANDLE h) {
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;  // a read-only file is removed all the same
  // The handle must carry FILE_WRITE_ATTRIBUTES and DELETE. If either call fails, the handle is
  // still closed and the entry stays. A directory that still holds entries is refused the
  // disposition.
  SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  FILE_DISPOSITION_INFO remove = {TRUE};
  SetFileInformationByHandle(h, FileDispositionInfo, &remove, sizeof remove);
  CloseHandle(h);
}

std::string ReadAll(HANDLE h) {
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  return bytes;
}

}  // namespace

ScratchDir::ScratchDir() {
  wchar_t temp[MAX_PATH + 1];
  // GetTempPathW returns the length without the terminator, or the size it needs when the buffer
  // is too small, hence the n > MAX_PATH check. The returned path ends in a backslash, so the name
  // is appended directly.
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary directory");
  // The counter is shared by every ScratchDir in the process, and the process id separates
  // concurrent test runs. CreateDirectoryW fails on an existing name, and then the next number is
  // tried, up to 1000 times.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::wstring path = std::wstring(temp) + L"rivlet-test-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(++counter);
    if (CreateDirectoryW(path.c_str(), nullptr)) {
      path_ = Utf8(path);
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch directory");
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

void RemoveTree(const std::string& root) {
  // Down by handle, each directory removed once it is empty: no recursion,
  // no path, any depth.
  struct TLevel {
    HANDLE dir;
    std::vector<std::wstring> entered;  // subdirectories tried already
  };
  // A stack of open directory handles, starting with the root, each opened with the rights
  // RemoveOnClose needs.
  std::vector<TLevel> dirs = {{OpenDir(root, DELETE | FILE_WRITE_ATTRIBUTES), {}}};
  // A root that will not open as a directory is deleted as a file, with its read-only bit cleared
  // first. A missing root makes both calls fail quietly.
  if (dirs[0].dir == INVALID_HANDLE_VALUE) {
    const std::wstring path = LongPath(root);
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    return;
  }
  // Each pass relists the top directory and removes its files as they are met. The first
  // subdirectory not yet tried is opened and pushed. When none can be entered, the directory is
  // marked for removal, closed and popped, and its parent is relisted. For root/a/b/f, the passes
  // are: enter a, enter b, remove f and b, remove a, remove root.
  while (!dirs.empty()) {
    TLevel& level = dirs.back();
    HANDLE sub = INVALID_HANDLE_VALUE;
    for (const TName& e : NamesIn(level.dir)) {
      constexpr ACCESS_MASK kAccess = DELETE | FILE_WRITE_ATTRIBUTES;
      if (IsRealDirectory(e.attributes)) {
        // Each subdirectory once: one that cannot be emptied stays.
        if (std::find(level.entered.begin(), level.entered.end(), e.name) != level.entered.end()) continue;
        level.entered.push_back(e.name);
        sub = OpenIn(level.dir, e.name, kDirAccess | kAccess, FILE_OPEN,
                     FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT);
        if (sub != INVALID_HANDLE_VALUE) break;
      } else {
        // Files and reparse points are opened as themselves, so removing a link never touches its
        // target.
        HANDLE h = OpenIn(level.dir, e.name, kAccess, FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT);
        if (h != INVALID_HANDLE_VALUE) RemoveOnClose(h);
      }
    }
    if (sub != INVALID_HANDLE_VALUE) {
      dirs.push_back({sub, {}});
    } else {
      RemoveOnClose(level.dir);
      dirs.pop_back();
    }
  }
}

void MakeChain(const std::string& root, const std::string& name, size_t depth, const std::string& leaf) {
  // Only the root is made by path; every level below it is made through a handle.
  MakeDirs(root);
  HANDLE dir = OpenDir(root);
  const std::wstring wide = Wide(name);
  for (size_t i = 0; i < depth && dir != INVALID_HANDLE_VALUE; ++i) {
    // FILE_CREATE fails if the name already exists. The parent handle is closed as soon as the
    // child is open, so one directory handle is held at a time and no lookup is longer than one
    // name. With depth 0, the leaf goes in the root itself.
    HANDLE child = OpenIn(dir, wide, kDirAccess, FILE_CREATE, FILE_DIRECTORY_FILE);
    CloseHandle(dir);
    dir = child;
  }
  if (dir == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot make the chain below " + root);
  HANDLE file = OpenIn(dir, L"leaf", GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  CloseHandle(dir);
  DWORD written = 0;
  // A short write counts as failure, just as a failed open or write does.
  const bool ok = file != INVALID_HANDLE_VALUE &&
                  ::WriteFile(file, leaf.data(), static_cast<DWORD>(leaf.size()), &written, nullptr) &&
                  written == leaf.size();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!ok) throw std::runtime_error("cannot write the leaf below " + root);
}

std::string DescribeChain(const std::string& root, size_t* depth) {
  *depth = 0;
  std::string shape;
  HANDLE dir = OpenDir(root);
  while (dir != INVALID_HANDLE_VALUE) {
    const std::vector<TName> names = NamesIn(dir);
    std::wstring sub;
    // Files become "file NAME = CONTENTS" lines, with "?" for one that cannot be opened. Of
    // several real directories, the last in sort order is the one followed.
    for (const TName& e : names) {
      if (IsRealDirectory(e.attributes)) {
        sub = e.name;
        continue;
      }
      HANDLE file = OpenIn(dir, e.name, GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
      shape += "file " + Utf8(e.name) + " = " + (file == INVALID_HANDLE_VALUE ? "?" : ReadAll(file)) + "\n";
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    if (names.size() > 1) shape += "more than one entry\n";
    HANDLE child = sub.empty() ? INVALID_HANDLE_VALUE
                               : OpenIn(dir, sub, kDirAccess, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    CloseHandle(dir);
    dir = child;
    // Counts the directories entered below the root. For MakeChain(root, n, 3, "x") this gives
    // depth 3 and the shape "file leaf = x\n".
    if (dir != INVALID_HANDLE_VALUE) ++*depth;
  }
  return shape;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // CREATE_ALWAYS truncates an existing file.
  HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  const bool ok = h != INVALID_HANDLE_VALUE &&
                  (bytes.empty() || ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) &&
                  written == bytes.size();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A missing or unreadable file yields an empty string, the same as an empty file.
  if (h == INVALID_HANDLE_VALUE) return bytes;
  bytes = ReadAll(h);
  CloseHandle(h);
  return bytes;
}

std::wstring HostPath(const std::string& path) { return LongPath(path); }

bool MakeHardLink(const std::string& existing, const std::string& link) {
  // CreateHardLinkW takes the new name first and the existing file second.
  return CreateHardLinkW(LongPath(link).c_str(), LongPath(existing).c_str(), nullptr);
}

bool Exists(const std::string& path) {
  // Any readable attributes count, so directories exist here too.
  return GetFileAttributesW(LongPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void MakeDirs(const std::string& path) {
  const std::wstring full = LongPath(path);
  // Each level below the root: "\\?\C:\", or "\\?\UNC\server\share\".
  size_t at = 6;
  if (full.rfind(L"\\\\?\\UNC\\", 0) == 0) at = full.find(L'\\', full.find(L'\\', 8) + 1);
  while (at != std::wstring::npos) {
    at = full.find(L'\\', at + 1);
    const std::wstring level = full.substr(0, at);
    // A level that already exists is accepted; any other failure throws.
    if (!CreateDirectoryW(level.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      throw std::runtime_error("cannot make " + path);
  }
}

std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  std::vector<std::pair<std::wstring, std::string>> dirs = {{LongPath(root), ""}};
  // Breadth-first, walking by index because subdirectories are appended to `dirs` during the walk.
  // Reparse points are listed without "/" and are not followed.
  for (size_t i = 0; i < dirs.size(); ++i) {
    for (const TName& e : NamesIn(dirs[i].first)) {
      std::string rel = dirs[i].second + Utf8(e.name);
      if (IsRealDirectory(e.attributes)) {
        rel += "/";
        dirs.push_back({dirs[i].first + L"\\" + e.name, rel});
      }
      out.push_back(rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// One argument as the C runtime's parser reads it back.
std::wstring Quoted(const std::wstring& arg) {
  // Arguments without whitespace or quotes pass unchanged; an empty argument becomes "".
  // Backslashes are literal unless a quote follows. Before a quote they are doubled plus one, and
  // at the end they are doubled because the closing quote follows. For example, a\"b becomes
  // "a\\\"b".
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

}  // namespace

namespace {

struct TChild {
  HANDLE process;
  HANDLE output;  // the read end of its standard output, or nullptr
};

// Starts the built rivlet in `cwd` with `args` and `stdoutHandle` as its
// standard output (inherited; nullptr for none at all).
HANDLE StartTool(const std::vector<std::string>& args, const std::string& cwd, HANDLE stdoutHandle) {
  // RIVLET_BINARY names the program to run. It is quoted as the first argument as well as passed
  // as the module name.
  const std::wstring program = Wide(RIVLET_BINARY);
  std::wstring commandLine = Quoted(program);
  for (const std::string& a : args) commandLine += L" " + Quoted(Wide(a));
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  // NUL is opened inheritable and used for standard input and error, so the child reads end of
  // file and its error output is discarded.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = stdoutHandle;
  startup.hStdError = nul;
  PROCESS_INFORMATION process;
  const std::wstring dir = Wide(cwd);
  // Under Wine on a loaded machine a start now and then fails with
  // ERROR_INTERNAL_ERROR: the new process died before it was running, so
  // it did nothing. Such a start is tried again, a few times.
  BOOL started = FALSE;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    // CreateProcessW may write into the command line, so a writable buffer is passed. Handle
    // inheritance is on so the child gets `stdoutHandle`.
    started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(),
                             &startup, &process);
    if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  // The parent's NUL handle is closed once the child holds its own copy; the thread handle is not
  // needed.
  CloseHandle(nul);
  if (!started) throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
  CloseHandle(process.hThread);
  return process.hProcess;
}

int WaitForTool(HANDLE process) {
  // Waits without a time limit and closes the process handle, so each handle from StartTool is
  // given here once.
  WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  const int result = GetExitCodeProcess(process, &status) ? static_cast<int>(status) : -1;
  CloseHandle(process);
  return result;
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& args, const std::string& cwd,
                   uint64_t fileSizeLimit, bool unprivileged, uint64_t openFiles) {
  // Only the POSIX helpers honour these parameters, so asking for them here throws.
  if (fileSizeLimit != 0 || unprivileged || openFiles != 0)
    throw std::runtime_error("resource limits and dropping rights are for POSIX tests");
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd, writeEnd;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  // The read end is kept out of the child, so the child receives only the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE process;
  try {
    process = StartTool(args, cwd, writeEnd);
  } catch (...) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    throw;
  }
  // The parent's write end must be closed here: once the child exits no writer remains, and
  // ReadFile then fails and ends the loop. Output is read before waiting, so the child never
  // blocks on a full pipe.
  CloseHandle(writeEnd);
  ToolResult result;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) result.out.append(buffer, got);
  CloseHandle(readEnd);
  // Only the exit code is known here; `signal` stays 0.
  result.status = WaitForTool(process);
  result.lines = Lines(result.out);
  return result;
}

int RunToolWithBadStdout(const std::vector<std::string>& args, const std::string& cwd, TBadStdout out,
                         const std::string&) {
  if (out == TBadStdout::kFull) throw std::runtime_error("no full device on Windows");
  // For kClosed the handle stays null, so the child starts with no standard output at all.
  HANDLE writeEnd = nullptr;
  if (out == TBadStdout::kReaderGone) {
    // The pipe's only reader is gone before the tool starts.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    CloseHandle(readEnd);
  }
  // For kReaderGone the child's writes go to a pipe that no longer has a reader.
  HANDLE process = StartTool(args, cwd, writeEnd);
  if (writeEnd != nullptr) CloseHandle(writeEnd);
  return WaitForTool(process);
}
