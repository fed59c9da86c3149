// The file-system services on Windows. Only the wide-character calls are
// used: every path and name is converted from UTF-8 to UTF-16 here, so any
// Unicode name works whatever the ANSI code page. Paths go to the system in
// the long-path form ("\\?\C:\...", "\\?\UNC\server\share\..."), so
// they are not cut at MAX_PATH; that form never leaves this file.
//
// A directory handle is a record of the open directory and its path. Names
// inside it are opened relative to the handle (NtCreateFile with a root
// directory: Win32 opens only by path), so no path is resolved again
// however deep a walk goes, and a directory renamed or swapped for a
// junction meanwhile redirects nothing. Only ".." goes by the path.
#include <windows.h>
#include <aclapi.h>
#include <winternl.h>
// Our ReplaceFile, not the macro for the system's ReplaceFileW.
#undef ReplaceFile

#include <algorithm>
#include <memory>

#include "platform/faults.h"
#include "platform/reason.h"
#include "platform/text.h"
#include "platform/platform.h"

namespace {

// ------------------------------------------------------------ text

// UTF-8 to UTF-16; false for text that is not UTF-8.
bool ToWide(std::string_view text, std::wstring* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), out->data(), n) == n;
}

// UTF-16 to UTF-8. A name may hold an unpaired surrogate (Windows allows
// it): that unit is encoded as if it were a code point, which no UTF-8
// reader accepts, so such a name is reported as not UTF-8 rather than
// silently changed into another name.
std::string ToUtf8(const wchar_t* units, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = static_cast<uint16_t>(units[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n) {
      const uint32_t low = static_cast<uint16_t>(units[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

// ------------------------------------------------------------ paths

constexpr wchar_t kLongPrefix[] = L"\\\\?\\";     // \\?\ .
constexpr wchar_t kLongUnc[] = L"\\\\?\\UNC\\";   // \\?\UNC\ .
constexpr wchar_t kDevicePrefix[] = L"\\\\.\\";   // \\.\ .

bool StartsWith(const std::wstring& s, const wchar_t* prefix) {
  return s.compare(0, wcslen(prefix), prefix) == 0;
}

// The last component of a path as the user typed it, separators at its end
// left out: "" for a root or a bare drive ("C:\\", "M:").
std::string_view LastComponent(std::string_view path) {
  while (!path.empty() && IsPathSeparator(path.back())) path.remove_suffix(1);
  size_t cut = path.size();
  while (cut > 0 && !IsPathSeparator(path[cut - 1]) && path[cut - 1] != ':') --cut;
  return path.substr(cut);
}

// Whether the system would read the last component of a path as something
// other than that name: a device (CON, COM1, aux.txt: opening it may wait
// on the device for ever), or a name whose final dots and spaces it would
// drop ("out." is taken as "out"). Such a path names nothing here. The
// literal form "\\?\..." means what it says.
bool MisreadPath(std::string_view path) {
  if (path.starts_with("\\\\?\\")) return false;
  const std::string_view name = LastComponent(path);
  if (name.empty() || name == "." || name == "..") return false;
  return name.back() == '.' || name.back() == ' ' || IsWindowsDeviceName(name);
}

// The long-path form of a path the user gave (relative, with either
// separator, a drive or a share): made absolute by the usual rules, then
// marked so the system takes it literally and at any length. An explicit
// device path ("\\.\...") stays as it is; a path the system would misread
// is refused.
bool LongPath(const std::string& path, std::wstring* out) {
  std::wstring wide;
  if (path.empty() || MisreadPath(path) || !ToWide(path, &wide)) return false;
  if (StartsWith(wide, kLongPrefix) || StartsWith(wide, kDevicePrefix)) {
    *out = std::move(wide);
    return true;
  }
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return false;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // n counts the terminator when the buffer was short
  }
  if (StartsWith(full, kDevicePrefix)) {
    *out = std::move(full);
    return true;
  }
  // A final separator means nothing to the system but can upset it in the
  // literal form; a root ("C:\") keeps its own.
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') {
    *out = kLongUnc + full.substr(2);
  } else {
    *out = kLongPrefix + full;
  }
  return true;
}

// The length of the root ("\\?\C:\", "\\?\UNC\server\share\") of a path in
// the long form.
size_t RootLength(const std::wstring& path) {
  size_t start = StartsWith(path, kLongUnc) ? wcslen(kLongUnc) : wcslen(kLongPrefix);
  int parts = StartsWith(path, kLongUnc) ? 2 : 1;
  size_t i = start;
  for (; parts > 0 && i < path.size(); --parts) {
    const size_t slash = path.find(L'\\', i);
    i = slash == std::wstring::npos ? path.size() : slash + 1;
  }
  return i;
}

// The path of the directory holding `path` (in the long form); false at
// a root.
bool ParentPath(const std::wstring& path, std::wstring* parent) {
  const size_t root = RootLength(path);
  if (path.size() <= root) return false;
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos || slash + 1 < root) return false;
  *parent = path.substr(0, std::max(slash, root));
  return true;
}

// The path of an open file as the system resolves it now, links and
// junctions followed, in the long form.
bool FinalPath(HANDLE h, std::wstring* out) {
  for (DWORD flags : {DWORD{VOLUME_NAME_DOS}, DWORD{VOLUME_NAME_GUID}}) {
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), flags);
    if (n >= buffer.size()) {
      buffer.resize(n);
      n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), flags);
    }
    if (n == 0 || n >= buffer.size()) continue;
    buffer.resize(n);
    if (!StartsWith(buffer, kLongPrefix)) continue;
    *out = std::move(buffer);
    return true;
  }
  return false;
}

// The longest path, in UTF-16 units, that the system's path functions
// take: nothing is created deeper, so every file unpacked stays within
// reach of other programs.
constexpr size_t kMaxPathUnits = 32767;

// ------------------------------------------------------------ handles

HANDLE Win(THandle h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }
THandle FileHandle(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? kNoHandle : static_cast<THandle>(reinterpret_cast<intptr_t>(h));
}

struct TDirRecord {
  HANDLE handle;
  DWORD volume;       // serial number of the volume it lies on
  std::wstring path;  // its own path, long form, no link in it: ".." goes by it
};

TDirRecord* Record(TDirHandle dir) {
  return dir == kNoDir ? nullptr : reinterpret_cast<TDirRecord*>(static_cast<intptr_t>(dir));
}

TDirHandle DirHandle(HANDLE h, DWORD volume, std::wstring path) {
  return static_cast<TDirHandle>(reinterpret_cast<intptr_t>(new TDirRecord{h, volume, std::move(path)}));
}

std::wstring Joined(const std::wstring& dir, const std::wstring& name) {
  return dir.back() == L'\\' ? dir + name : dir + L'\\' + name;
}

// A name inside a directory, in UTF-16: one component, and never one the
// system would read as more (a separator, or a ':' naming a stream).
bool ComponentName(const std::string& name, std::wstring* wide) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 4 * 255 &&
         ToWide(name, wide) && wide->find_first_of(L"\\/:") == std::wstring::npos;
}

constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);

bool IsMissing(NTSTATUS status) {
  return status == kNameNotFound || status == kPathNotFound || status == kNoSuchFile;
}

// Opens `name` inside the directory held by `dir`: the system looks the
// name up in that very directory, whatever has become of the path that led
// there. `options` are the create options of NtCreateFile (the relative
// open of the native API; Win32 opens only by path). I/O is synchronous.
HANDLE OpenIn(const TDirRecord& dir, const std::wstring& name, ACCESS_MASK access, ULONG share,
              ULONG disposition, ULONG options, NTSTATUS* status) {
  UNICODE_STRING unicodeName;
  unicodeName.Buffer = const_cast<PWSTR>(name.c_str());
  unicodeName.Length = unicodeName.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  // Names match without regard to case, as everywhere on Windows.
  InitializeObjectAttributes(&attributes, &unicodeName, OBJ_CASE_INSENSITIVE, dir.handle, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE h = nullptr;
  *status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                         share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (*status < 0) {
    SetLastError(RtlNtStatusToDosError(*status));
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TFileId IdOf(const BY_HANDLE_FILE_INFORMATION& bi) {
  return {bi.dwVolumeSerialNumber, (uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow};
}

TFileId g_presentedLink;  // PresentAsReparsePoint

// What an open handle is. `asLink`: the handle was opened on a reparse
// point itself (not followed), which then counts as a link.
TFileInfo InfoOfHandle(HANDLE h, bool asLink) {
  TFileInfo info;
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi)) {
    const DWORD type = GetFileType(h);
    info.kind = type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE ? TKind::kOther : TKind::kUnreadable;
    return info;
  }
  info.id = IdOf(bi);
  if (asLink && ((bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                 (info.id == g_presentedLink && !(g_presentedLink == TFileId{})))) {
    info.kind = TKind::kLink;
  } else if ((bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = TKind::kDirectory;
  } else if (GetFileType(h) == FILE_TYPE_DISK) {
    info.kind = TKind::kFile;
    info.size = (uint64_t{bi.nFileSizeHigh} << 32) | bi.nFileSizeLow;
  } else {
    info.kind = TKind::kOther;
  }
  return info;
}

TFileInfo MissingOrUnreadable(bool missing) {
  TFileInfo info;
  info.kind = missing ? TKind::kMissing : TKind::kUnreadable;
  return info;
}

// Examining needs only the right to read attributes, which no sharing mode
// of another program refuses.
TFileInfo InfoOfWidePath(const std::wstring& path, bool followLinks) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return MissingOrUnreadable(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND);
  }
  TFileInfo info = InfoOfHandle(h, !followLinks);
  CloseHandle(h);
  return info;
}

TFileInfo InfoIn(const TDirRecord& dir, const std::wstring& name, bool followLinks) {
  NTSTATUS status;
  HANDLE h = OpenIn(dir, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                    FILE_OPEN_FOR_BACKUP_INTENT | (followLinks ? 0 : FILE_OPEN_REPARSE_POINT), &status);
  if (h == INVALID_HANDLE_VALUE) return MissingOrUnreadable(IsMissing(status));
  TFileInfo info = InfoOfHandle(h, !followLinks);
  CloseHandle(h);
  return info;
}

TCreateWatch g_watch = nullptr;
TStepWatch g_stepWatch = nullptr;

void Watch(TDirHandle dir, const std::string& name, bool isDirectory) {
  if (g_watch != nullptr) g_watch(dir, name, isDirectory);
}

// Directories are held for listing and for opening names inside them.
// Delete sharing is withheld: a directory being walked is neither renamed
// nor removed under the walk, so the path that ".." goes by holds too.
constexpr DWORD kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr DWORD kDirShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Makes a record of an open handle when it is a directory; closes it
// otherwise.
TDirHandle DirectoryOf(HANDLE h, std::wstring path) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi) || (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(h);
    return kNoDir;
  }
  return DirHandle(h, bi.dwVolumeSerialNumber, std::move(path));
}

// Opens the directory at `path` (long form), which holds no link: only the
// last component could be one, and that one is refused.
TDirHandle OpenDirectoryPath(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), kDirAccess | SYNCHRONIZE, kDirShare, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoDir;
  if (InfoOfHandle(h, true).kind != TKind::kDirectory) {
    CloseHandle(h);
    return kNoDir;
  }
  return DirectoryOf(h, path);
}

// Eight characters that make a temporary name new. The name only has to
// be new: it is created exclusively, and taken again with another suffix
// when it is not.
std::string RandomSuffix() {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  static uint64_t counter = 0;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint64_t mix = (uint64_t(GetCurrentProcessId()) << 40) ^ uint64_t(now.QuadPart) ^
                 (++counter * 0x9E3779B97F4A7C15u);
  std::string suffix;
  for (int i = 0; i < 8; ++i, mix /= 36) suffix += kDigits[mix % 36];
  return suffix;
}

// Creates a new file in `dir`, exclusively, open for writing and for being
// renamed, under a name of its own: ".rivlet-" and a random suffix, short
// enough for any directory that holds the name it is to take.
HANDLE CreateBeside(const TDirRecord& dir, NTSTATUS* status) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = L".rivlet-";
    for (char c : RandomSuffix()) name += static_cast<wchar_t>(c);
    HANDLE h = OpenIn(dir, name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, FILE_CREATE,
                      FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, status);
    if (h != INVALID_HANDLE_VALUE || *status != kNameCollision) return h;
  }
  return INVALID_HANDLE_VALUE;
}

// The rename request of the native API, with the flags of its newer form.
struct TRenameRequest {
  ULONG flags;  // the older form reads its first byte: replace if it exists
  HANDLE root;
  ULONG nameBytes;
  WCHAR name[256];
};
constexpr auto kRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kRenameReplace = 0x1;         // FILE_RENAME_REPLACE_IF_EXISTS
constexpr ULONG kRenamePosix = 0x2;           // FILE_RENAME_POSIX_SEMANTICS

// Renames the open file `h` to `name` inside `dir`, over a file of that
// name. Where the system can, a file another program holds with delete
// sharing is replaced too: that program keeps reading the old contents,
// which are gone once it lets go. Where it cannot, the rename fails and the
// old file stays as it was.
bool RenameOver(HANDLE h, const TDirRecord& dir, const std::wstring& name) {
  TRenameRequest request = {};
  if (name.size() > 255) return false;
  request.root = dir.handle;
  request.nameBytes = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), request.name);
  IO_STATUS_BLOCK io;
  request.flags = kRenameReplace | kRenamePosix;
  if (NtSetInformationFile(h, &io, &request, sizeof request, kRenameInformationEx) >= 0) return true;
  request.flags = kRenameReplace;
  const NTSTATUS status = NtSetInformationFile(h, &io, &request, sizeof request, kRenameInformation);
  if (status >= 0) return true;
  SetLastError(RtlNtStatusToDosError(status));  // for FailureReason
  return false;
}

// ------------------------------------------------------------ copying

constexpr size_t kCopyBufferSize = 256 * 1024;
// The most one ReadFile or WriteFile call is asked to move.
constexpr size_t kMaxTransfer = 1u << 30;

OVERLAPPED At(uint64_t pos) {
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(pos);
  ov.OffsetHigh = static_cast<DWORD>(pos >> 32);
  return ov;
}

// ------------------------------------------------------------ interruption

// The temporary file an interruption must remove. The console control
// handler runs on a thread of its own: the lock keeps it from removing a
// file that has just been disarmed (and renamed into place).
SRWLOCK g_cleanupLock = SRWLOCK_INIT;
std::wstring g_cleanupPath;
bool g_cleanupArmed = false;
bool g_handlerInstalled = false;

BOOL WINAPI RemoveOnInterrupt(DWORD) {
  RunInterruptCleanup();
  return FALSE;  // then the process ends as it would have
}

// ------------------------------------------------------------ output

// The UTF-16 form of the complete UTF-8 sequences of `carry` + `data`; an
// incomplete one at the end stays in `carry` for the next piece. (Lines
// come whole, so that is only a safeguard.)
std::wstring WholeText(std::string& carry, const char* data, size_t n) {
  std::string text = carry + std::string(data, n);
  size_t end = text.size();
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) end = text.size() - back;
    break;
  }
  carry = text.substr(end);
  text.resize(end);
  std::wstring wide;
  if (!text.empty() && !ToWide(text, &wide)) {
    // Not UTF-8 after all: show what can be shown.
    const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    wide.resize(static_cast<size_t>(std::max(count, 0)));
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), count);
  }
  return wide;
}

// Writes UTF-8 text to the console as UTF-16, so it shows right whatever
// the console's code page.
bool WriteConsoleText(HANDLE out, const char* data, size_t n) {
  static std::string carry;
  const std::wstring wide = WholeText(carry, data, n);
  // A console takes moderate pieces; a surrogate pair is never split.
  constexpr size_t kPiece = 8192;
  size_t done = 0;
  while (done < wide.size()) {
    size_t piece = std::min(kPiece, wide.size() - done);
    if (done + piece < wide.size() && wide[done + piece - 1] >= 0xD800 && wide[done + piece - 1] <= 0xDBFF)
      --piece;
    DWORD written = 0;
    if (!WriteConsoleW(out, wide.data() + done, static_cast<DWORD>(piece), &written, nullptr) || written == 0)
      return false;
    done += written;
  }
  return true;
}

bool WriteBytes(HANDLE out, const char* data, size_t n) {
  while (n > 0) {
    const DWORD want = static_cast<DWORD>(std::min(n, kMaxTransfer));
    DWORD written = 0;
    if (!WriteFile(out, data, want, &written, nullptr) || written == 0) return false;
    data += written;
    n -= written;
  }
  return true;
}

// UTF-8 text in the code page `page`. A character the page cannot show
// becomes one '?', never a look-alike (no "best fit": "é" is not "e").
std::string InCodePage(UINT page, std::string& carry, const char* data, size_t n) {
  std::wstring wide = WholeText(carry, data, n);
  // Beyond the BMP only the Unicode pages go; elsewhere a pair is one
  // character the page lacks, not two.
  if (page != 54936) {
    std::wstring single;
    single.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
      const bool high = wide[i] >= 0xD800 && wide[i] <= 0xDBFF;
      if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) ++i;
      single += (wide[i] >= 0xD800 && wide[i] <= 0xDFFF) ? L'?' : wide[i];
    }
    wide = std::move(single);
  }
  std::string out;
  if (wide.empty()) return out;
  const int units = static_cast<int>(wide.size());
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  const char* fallback = "?";
  int count = WideCharToMultiByte(page, flags, wide.data(), units, nullptr, 0, fallback, nullptr);
  if (count <= 0) {
    // Some pages take neither (the ISO-2022 family, GB18030).
    flags = 0;
    fallback = nullptr;
    count = WideCharToMultiByte(page, flags, wide.data(), units, nullptr, 0, fallback, nullptr);
  }
  if (count <= 0) return ToUtf8(wide.data(), wide.size());  // a page the system cannot write
  out.resize(static_cast<size_t>(count));
  WideCharToMultiByte(page, flags, wide.data(), units, out.data(), count, fallback, nullptr);
  return out;
}

bool StdoutIsConsole(HANDLE out) {
  DWORD mode;
  return out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode);
}

}  // namespace

// ---------------------------------------------------------------- process

void InitPlatform() {
  // A drive without a medium is an error to report, not a dialog box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

bool IsSafeHostName(std::string_view name) { return IsSafeWindowsName(name); }

// ------------------------------------------------------------ open files

THandle OpenForRead(const std::string& path) {
  std::wstring wide;
  if (!LongPath(path, &wide)) return kNoHandle;
  return FileHandle(CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
}

THandle OpenForUpdate(const std::string& path) {
  std::wstring wide;
  if (!LongPath(path, &wide)) return kNoHandle;
  return FileHandle(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool CloseFile(THandle h) {
  if (h == kNoHandle) return true;
  const bool closed = CloseHandle(Win(h));
  return closed && !InjectedFault(TFault::kClose);
}

int64_t ReadOnce(THandle h, uint64_t pos, void* dest, size_t n) {
  if (pos > static_cast<uint64_t>(INT64_MAX)) return 0;  // beyond any file
  char* out = static_cast<char*>(dest);
  size_t done = 0;
  // More than one call only for a request beyond what one call moves.
  do {
    const DWORD want = static_cast<DWORD>(std::min(n - done, kMaxTransfer));
    OVERLAPPED ov = At(pos + done);
    DWORD got = 0;
    if (!ReadFile(Win(h), out + done, want, &got, &ov)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) break;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    done += got;
    if (got < want) break;
  } while (done < n);
  return static_cast<int64_t>(done);
}

int64_t ReadAt(THandle h, uint64_t pos, void* dest, size_t n) {
  char* out = static_cast<char*>(dest);
  size_t done = 0;
  while (done < n) {
    const int64_t got = ReadOnce(h, pos + done, out + done, n - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

bool WriteAt(THandle h, uint64_t pos, const void* src, size_t n) {
  if (InjectedFault(TFault::kWrite)) return false;
  const char* in = static_cast<const char*>(src);
  size_t done = 0;
  while (done < n) {
    const DWORD want = static_cast<DWORD>(std::min(n - done, kMaxTransfer));
    OVERLAPPED ov = At(pos + done);
    DWORD written = 0;
    if (!WriteFile(Win(h), in + done, want, &written, &ov) || written == 0) return false;
    done += written;
  }
  return true;
}

bool SetFileLength(THandle h, uint64_t length) {
  if (InjectedFault(TFault::kWrite)) return false;
  if (length > static_cast<uint64_t>(INT64_MAX)) return false;
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return SetFileInformationByHandle(Win(h), FileEndOfFileInfo, &eof, sizeof eof);
}

bool FileInfoOf(THandle h, TFileInfo* info) {
  *info = InfoOfHandle(Win(h), false);
  return info->kind != TKind::kUnreadable;
}

TCopy CopyRange(THandle src, uint64_t srcPos, THandle dst, uint64_t dstPos,
                uint64_t n, uint64_t* copied) {
  *copied = 0;
  if (InjectedFault(TFault::kWrite)) return TCopy::kWriteFailed;
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  while (*copied < n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - *copied, kCopyBufferSize));
    const int64_t got = ReadAt(src, srcPos + *copied, buffer.get(), want);
    if (got < 0) return TCopy::kReadFailed;
    if (got == 0) break;  // the source ended early
    if (!WriteAt(dst, dstPos + *copied, buffer.get(), static_cast<size_t>(got)))
      return TCopy::kWriteFailed;
    *copied += static_cast<uint64_t>(got);
  }
  return TCopy::kDone;
}

// ------------------------------------------------------------------ paths

TFileInfo InfoOfPath(const std::string& path, bool followLinks) {
  // Never opened: it is not the file its name says.
  if (MisreadPath(path)) return TFileInfo{TKind::kOther, {}, 0};
  std::wstring wide;
  if (!LongPath(path, &wide)) return TFileInfo{TKind::kMissing, {}, 0};
  return InfoOfWidePath(wide, followLinks);
}

TMakeDir MakeDirectory(const std::string& path) {
  Watch(kNoDir, path, true);
  std::wstring wide;
  if (!LongPath(path, &wide)) return TMakeDir::kFailed;
  if (CreateDirectoryW(wide.c_str(), nullptr)) return TMakeDir::kCreated;
  if (GetLastError() == ERROR_ALREADY_EXISTS && InfoOfWidePath(wide, false).kind == TKind::kDirectory)
    return TMakeDir::kExists;
  return TMakeDir::kFailed;
}

bool RemoveFile(const std::string& path) {
  std::wstring wide;
  return LongPath(path, &wide) && DeleteFileW(wide.c_str());
}

// ---------------------------------------------------- writing atomically

THandle CreateTempBeside(const std::string& path, std::string* tempPath) {
  if (InjectedFault(TFault::kCreate)) return kNoHandle;
  size_t cut = path.size();
  while (cut > 0 && !IsPathSeparator(path[cut - 1]) && path[cut - 1] != ':') --cut;
  const std::string dir = path.substr(0, cut);
  std::string name = path.substr(cut);
  if (name.empty()) return kNoHandle;
  // A name holds at most 255 UTF-16 units (and, on the Linux file systems
  // Wine serves, 255 bytes of UTF-8): the image's name is cut, a character
  // at a time, to leave room for the dot and the suffix.
  constexpr size_t kRoom = 255 - 1 - 8 - 8;  // ".", ".rivlet-", 8 characters
  std::wstring units;
  while (ToWide(name, &units) && (units.size() > kRoom || name.size() > kRoom)) {
    while (name.size() > 1 && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
    name.pop_back();  // the character's first byte
  }
  if (name.empty()) return kNoHandle;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = dir + "." + name + ".rivlet-" + RandomSuffix();
    Watch(kNoDir, candidate, false);
    std::wstring wide;
    if (!LongPath(candidate, &wide)) return kNoHandle;
    // Delete sharing lets an interruption remove it while it is written.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      *tempPath = candidate;
      return FileHandle(h);
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return kNoHandle;
  }
  return kNoHandle;
}

namespace {

// Permissions on Windows are the access control list.
bool CopyAccessList(HANDLE from, HANDLE to) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                      &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (GetSecurityDescriptorControl(sd, &control, &revision))
    what |= (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                : UNPROTECTED_DACL_SECURITY_INFORMATION;
  const bool ok = SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr) ==
                  ERROR_SUCCESS;
  LocalFree(sd);
  return ok;
}

}  // namespace

bool CarryPermissions(const std::string& oldPath, THandle to) {
  // A new file keeps the list it inherited from its directory.
  std::wstring wide;
  if (!LongPath(oldPath, &wide)) return false;
  HANDLE from = CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr);
  if (from == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  }
  const bool ok = InfoOfHandle(from, true).kind != TKind::kFile || CopyAccessList(from, Win(to));
  CloseHandle(from);
  return ok;
}

bool SyncFile(THandle h) {
  if (InjectedFault(TFault::kSync)) return false;
  return FlushFileBuffers(Win(h));
}

void SyncDirectoryOf(const std::string&) {}

bool ReplaceFile(const std::string& tempPath, const std::string& path) {
  if (InjectedFault(TFault::kRename)) return false;
  std::wstring from, to;
  return LongPath(tempPath, &from) && LongPath(path, &to) &&
         MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

void ArmInterruptCleanup(const std::string& tempPath) {
  std::wstring wide;
  if (!LongPath(tempPath, &wide)) return;
  AcquireSRWLockExclusive(&g_cleanupLock);
  g_cleanupPath = std::move(wide);
  g_cleanupArmed = true;
  ReleaseSRWLockExclusive(&g_cleanupLock);
  if (!g_handlerInstalled) g_handlerInstalled = SetConsoleCtrlHandler(RemoveOnInterrupt, TRUE);
}

void DisarmInterruptCleanup() {
  AcquireSRWLockExclusive(&g_cleanupLock);
  g_cleanupArmed = false;
  ReleaseSRWLockExclusive(&g_cleanupLock);
}

void RunInterruptCleanup() {
  AcquireSRWLockExclusive(&g_cleanupLock);
  if (g_cleanupArmed) DeleteFileW(g_cleanupPath.c_str());
  g_cleanupArmed = false;
  ReleaseSRWLockExclusive(&g_cleanupLock);
}

// ------------------------------------------------------------ directories

TDirHandle OpenDirectory(const std::string& path) {
  std::wstring wide;
  if (!LongPath(path, &wide)) return kNoDir;
  // The user may name it through links.
  HANDLE h = CreateFileW(wide.c_str(), kDirAccess | SYNCHRONIZE, kDirShare, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoDir;
  std::wstring final;
  return DirectoryOf(h, FinalPath(h, &final) ? final : wide);
}

TDirHandle OpenDirectoryAt(TDirHandle parent, const std::string& name, bool followLinks) {
  const TDirRecord* dir = Record(parent);
  if (dir == nullptr) return kNoDir;
  if (name == "..") {
    // By path: the directory's own, where no link is left to follow.
    std::wstring up;
    return ParentPath(dir->path, &up) ? OpenDirectoryPath(up) : kNoDir;
  }
  std::wstring wide;
  if (!ComponentName(name, &wide)) return kNoDir;
  constexpr ULONG kOptions = FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT;
  NTSTATUS status;
  HANDLE h = OpenIn(*dir, wide, kDirAccess, kDirShare, FILE_OPEN, kOptions | FILE_OPEN_REPARSE_POINT, &status);
  if (h == INVALID_HANDLE_VALUE) return kNoDir;
  std::wstring path = Joined(dir->path, wide);
  if (InfoOfHandle(h, true).kind == TKind::kLink) {
    // A junction or symbolic link (or another reparse point): the
    // directory's own path is where it leads.
    CloseHandle(h);
    if (!followLinks) return kNoDir;
    h = OpenIn(*dir, wide, kDirAccess, kDirShare, FILE_OPEN, kOptions, &status);
    if (h == INVALID_HANDLE_VALUE || !FinalPath(h, &path)) {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      return kNoDir;
    }
  }
  return DirectoryOf(h, std::move(path));
}

void CloseDirectory(TDirHandle dir) {
  TDirRecord* record = Record(dir);
  if (record == nullptr) return;
  CloseHandle(record->handle);
  delete record;
}

bool DirectoryIdOf(TDirHandle dir, TFileId* id) {
  const TDirRecord* record = Record(dir);
  BY_HANDLE_FILE_INFORMATION bi;
  if (record == nullptr || !GetFileInformationByHandle(record->handle, &bi)) return false;
  *id = IdOf(bi);
  return true;
}

bool ListDirectory(TDirHandle dir, std::vector<TDirEntry>* entries) {
  entries->clear();
  const TDirRecord* record = Record(dir);
  if (record == nullptr) return false;
  // The directory is read through its handle, as many entries per call as
  // fit a bounded buffer.
  constexpr size_t kBufferSize = 64 * 1024;
  std::unique_ptr<uint64_t[]> buffer(new uint64_t[kBufferSize / sizeof(uint64_t)]);
  FILE_INFO_BY_HANDLE_CLASS query = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(record->handle, query, buffer.get(), kBufferSize))
      return GetLastError() == ERROR_NO_MORE_FILES;
    query = FileIdBothDirectoryInfo;
    const char* at = reinterpret_cast<const char*>(buffer.get());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const size_t units = e->FileNameLength / sizeof(wchar_t);
      const std::wstring name(e->FileName, units);
      if (name != L"." && name != L"..") {
        TDirEntry entry;
        entry.name = ToUtf8(name.data(), name.size());
        if ((e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
          // A link or junction: what it leads to.
          const TFileInfo info = InfoIn(*record, name, true);
          entry.kind = info.kind == TKind::kMissing ? TKind::kLink : info.kind;  // listed, so a link to nothing
          entry.size = info.size;
          entry.id = info.id;
        } else {
          const bool isDir = (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
          entry.kind = isDir ? TKind::kDirectory : TKind::kFile;
          entry.size = isDir ? 0 : static_cast<uint64_t>(e->EndOfFile.QuadPart);
          entry.id = {record->volume, static_cast<uint64_t>(e->FileId.QuadPart)};
        }
        entries->push_back(std::move(entry));
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

TFileInfo InfoAt(TDirHandle dir, const std::string& name, bool followLinks) {
  const TDirRecord* record = Record(dir);
  std::wstring wide;
  if (record == nullptr || !ComponentName(name, &wide)) return MissingOrUnreadable(true);
  return InfoIn(*record, wide, followLinks);
}

namespace {

// The directory `dir` when `name` is a name the system takes as it stands
// (in `*wide`) and the path the two make fits; nullptr otherwise.
const TDirRecord* RecordFor(TDirHandle dir, const std::string& name, std::wstring* wide) {
  const TDirRecord* record = Record(dir);
  if (record == nullptr || !ComponentName(name, wide) || record->path.size() + 1 + wide->size() >= kMaxPathUnits)
    return nullptr;
  return record;
}

// Creates the file `wide` in `record` for writing, only when nothing has
// the name (a reparse point there is not followed).
HANDLE CreateNewIn(const TDirRecord& record, const std::wstring& wide, NTSTATUS* status) {
  return OpenIn(record, wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_CREATE,
                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, status);
}

// Makes the directory `name` in `dir`, opened with `access` and `share`:
// kCreated with `*h` its handle and `*path` its path, else kExists when a
// directory (not a reparse point) has the name, or kFailed.
TMakeDir MakeDirectoryIn(TDirHandle dir, const std::string& name, ACCESS_MASK access, DWORD share, HANDLE* h,
                         std::wstring* path) {
  Watch(dir, name, true);
  std::wstring wide;
  const TDirRecord* record = RecordFor(dir, name, &wide);
  if (record == nullptr) return TMakeDir::kFailed;
  NTSTATUS status;
  *h = OpenIn(*record, wide, access, share, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, &status);
  if (*h != INVALID_HANDLE_VALUE) {
    *path = Joined(record->path, wide);
    return TMakeDir::kCreated;
  }
  return status == kNameCollision && InfoIn(*record, wide, false).kind == TKind::kDirectory ? TMakeDir::kExists
                                                                                           : TMakeDir::kFailed;
}

}  // namespace

TMakeDir MakeDirectoryAt(TDirHandle dir, const std::string& name) {
  HANDLE h;
  std::wstring path;
  const TMakeDir result = MakeDirectoryIn(dir, name, FILE_READ_ATTRIBUTES, kShareAll, &h, &path);
  if (result != TMakeDir::kCreated) return result;
  CloseHandle(h);
  if (g_stepWatch != nullptr) g_stepWatch(TStep::kDirectoryMade, dir, name);
  return TMakeDir::kCreated;
}

TMakeDir MakeDirectoryAndOpen(TDirHandle dir, const std::string& name, TDirHandle* made) {
  *made = kNoDir;
  // The handle that makes the directory is the one kept: nothing else can
  // come between, and the withheld delete sharing keeps its name.
  HANDLE h;
  std::wstring path;
  const TMakeDir result = MakeDirectoryIn(dir, name, kDirAccess, kDirShare, &h, &path);
  if (result != TMakeDir::kCreated) return result;
  if (g_stepWatch != nullptr) g_stepWatch(TStep::kDirectoryMade, dir, name);
  *made = DirectoryOf(h, std::move(path));
  return TMakeDir::kCreated;
}

THandle OpenFileAt(TDirHandle dir, const std::string& name) {
  const TDirRecord* record = Record(dir);
  std::wstring wide;
  if (record == nullptr || !ComponentName(name, &wide)) return kNoHandle;
  // Full sharing: a file another program has open for writing, or is
  // deleting, is still read where Windows allows it.
  NTSTATUS status;
  return FileHandle(OpenIn(*record, wide, GENERIC_READ, kShareAll, FILE_OPEN,
                           FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, &status));
}

THandle CreateFileAt(TDirHandle dir, const std::string& name, const TFileId& keep,
                     TCreated* created) {
  *created = TCreated{};
  Watch(dir, name, false);
  if (InjectedFault(TFault::kCreate)) return kNoHandle;
  std::wstring wide;
  const TDirRecord* record = RecordFor(dir, name, &wide);
  if (record == nullptr)
    return kNoHandle;
  NTSTATUS status;
  HANDLE h = CreateNewIn(*record, wide, &status);
  if (h != INVALID_HANDLE_VALUE || status != kNameCollision) return FileHandle(h);
  // Something has the name: only a plain file that is not the image gives
  // it up, and never by being removed first (a file another program holds
  // would then vanish once that program lets go, with nothing in its
  // place). A new file is made beside it and renamed over it: either the
  // new file has the name, or the old one keeps it untouched.
  const TFileInfo info = InfoIn(*record, wide, false);
  if (info.kind != TKind::kFile || info.id == keep) return kNoHandle;
  h = CreateBeside(*record, &status);
  if (h == INVALID_HANDLE_VALUE) return kNoHandle;
  if (!RenameOver(h, *record, wide)) {
    const DWORD why = GetLastError();
    FILE_DISPOSITION_INFO gone = {TRUE};  // the new file only, still ours alone
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(h);
    SetLastError(why);
    return kNoHandle;
  }
  created->replaced = true;
  created->replacedId = info.id;
  return FileHandle(h);
}

THandle CreateNewFileAt(TDirHandle dir, const std::string& name, bool* existed) {
  *existed = false;
  Watch(dir, name, false);
  if (InjectedFault(TFault::kCreate)) return kNoHandle;
  std::wstring wide;
  const TDirRecord* record = RecordFor(dir, name, &wide);
  if (record == nullptr)
    return kNoHandle;
  NTSTATUS status;
  HANDLE h = CreateNewIn(*record, wide, &status);
  *existed = h == INVALID_HANDLE_VALUE && status == kNameCollision;
  return FileHandle(h);
}

bool LockExclusive(THandle h) {
  // Locks on Windows bind every reader and writer of the bytes they cover,
  // other programs' and this process's other handles alike. An advisory
  // lock on the whole file is one byte far past the end of any file: no
  // data lies there, and every run that locks the same file asks for that
  // same byte. It goes when the handle is closed, just before the rename.
  // A file system that cannot lock at all counts as locked: no one else
  // can hold a lock there either.
  OVERLAPPED past = {};
  past.Offset = 0xFFFFFFFE;
  past.OffsetHigh = 0x7FFFFFFF;
  // It is let go when the handle is closed, just before the rename. A file
  // system that cannot lock at all counts as locked.
  if (LockFileEx(Win(h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &past)) return true;
  return GetLastError() != ERROR_LOCK_VIOLATION;
}

// ----------------------------------------------------------- why it failed

namespace {

TFailureCode CodeOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return TFailureCode::kNotFound;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return TFailureCode::kInUse;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return TFailureCode::kDenied;
    default:
      return TFailureCode::kOther;
  }
}

// Windows refuses to replace or delete a file another program holds open
// with the same "access denied" as a file this user may not touch: a
// second look tells them apart. `probe` is the file opened for deletion,
// sharing everything: when that fails for sharing, or works although the
// replacing was denied (an open file is never replaced where deleting an
// open file waits until it is closed), another program holds it; when it
// is denied too, the user may not touch it.
TFailureCode Refined(TFailureCode code, const TFileInfo& there, HANDLE probe) {
  const DWORD probed = probe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
  if (code != TFailureCode::kDenied || there.kind != TKind::kFile) return code;
  return probed == ERROR_SUCCESS || probed == ERROR_SHARING_VIOLATION ? TFailureCode::kInUse : code;
}

}  // namespace

std::string FailureReason(const std::string& path) {
  const DWORD err = GetLastError();
  // Refused here, not by the system: its report is not about this path.
  if (MisreadPath(path)) return "";
  const TFileInfo there = InfoOfPath(path, false);
  std::wstring wide;
  HANDLE probe = INVALID_HANDLE_VALUE;
  if (CodeOf(err) == TFailureCode::kDenied && there.kind == TKind::kFile && LongPath(path, &wide))
    probe = CreateFileW(wide.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // The folder that should hold it: missing when the system says so, or
  // when a call made inside it failed because it is not there.
  const bool parentMissing = err == ERROR_PATH_NOT_FOUND || InfoOfPath(ParentFolder(path), true).kind != TKind::kDirectory;
  return DescribeFailure(Refined(CodeOf(err), there, probe), there, parentMissing);
}

std::string FailureReasonAt(TDirHandle dir, const std::string& name) {
  const DWORD err = GetLastError();
  const TFileInfo there = InfoAt(dir, name, false);
  const TDirRecord* record = Record(dir);
  std::wstring wide;
  HANDLE probe = INVALID_HANDLE_VALUE;
  NTSTATUS status;
  if (CodeOf(err) == TFailureCode::kDenied && there.kind == TKind::kFile && record != nullptr &&
      ComponentName(name, &wide))
    probe = OpenIn(*record, wide, DELETE, kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                   &status);
  return DescribeFailure(Refined(CodeOf(err), there, probe), there, false);
}

// ---------------------------------------------------------------- output

bool WriteStdout(const char* data, size_t n) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  static const bool console = StdoutIsConsole(out);
  if (console) return WriteConsoleText(out, data, n);
  // Redirected to a file or a pipe: bytes in the console's own code page,
  // as `type` and `more` show them there. A process without a console (the
  // page is 0) and a console set to UTF-8 get the UTF-8 bytes as they are.
  static const UINT page = GetConsoleOutputCP();
  if (page == 0 || page == CP_UTF8) return WriteBytes(out, data, n);
  static std::string carry;
  const std::string text = InCodePage(page, carry, data, n);
  return WriteBytes(out, text.data(), text.size());
}

bool WriteStdoutUtf8(const char* data, size_t n) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  static const bool console = StdoutIsConsole(out);
  return console ? WriteConsoleText(out, data, n) : WriteBytes(out, data, n);
}

bool StdoutIsTerminal() { return StdoutIsConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }

// ------------------------------------------------ started from the desktop

bool ConsoleOfItsOwn() {
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2) == 1;
}

bool StandardStreamsOnConsole() {
  DWORD mode;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  return in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) &&
         StdoutIsConsole(GetStdHandle(STD_OUTPUT_HANDLE));
}

bool WriteToConsole(std::string_view text) {
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  std::wstring wide;
  DWORD written = 0;
  const bool ok = ToWide(text, &wide) &&
                  WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  CloseHandle(out);
  return ok;
}

void WaitForKey() {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return;
  FlushConsoleInputBuffer(in);  // only a key pressed from now on
  INPUT_RECORD record;
  DWORD got = 0;
  while (ReadConsoleInputW(in, &record, 1, &got) && got == 1) {
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
  }
  CloseHandle(in);
}

// ------------------------------------------------------------ test seams

void WatchCreations(TCreateWatch watch) { g_watch = watch; }

void WatchSteps(TStepWatch watch) { g_stepWatch = watch; }

void PresentAsReparsePoint(const TFileId& id) { g_presentedLink = id; }

bool DirectoryPathOf(TDirHandle dir, std::string* path) {
  const TDirRecord* record = Record(dir);
  if (record == nullptr) return false;
  std::wstring wide;
  if (!FinalPath(record->handle, &wide)) wide = record->path;
  if (StartsWith(wide, kLongUnc)) {
    wide = L"\\\\" + wide.substr(wcslen(kLongUnc));
  } else {
    wide = wide.substr(wcslen(kLongPrefix));
  }
  *path = ToUtf8(wide.data(), wide.size());
  return true;
}
