/*
 * Test helpers that make scratch directories, read, write, list and snapshot trees, build image
 * byte strings along with the lines the tool prints for them, and run the built binary as a child.
 * On POSIX, StartTool forks, points the child's standard output at a pipe, optionally drops rights
 * and sets resource limits, then execs the binary. FinishTool drains the pipe to end of file
 * before it waits, so the child never blocks on a full pipe. The image builders write
 * little-endian fields through Put16 and Put32 into a buffer whose body starts at byte 128, and
 * offsets inside the body count from there.
 */
#include "test_util.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"
#include "unpack/unpack.h"

#ifndef _WIN32
// The POSIX versions of the helpers that touch the file system or start
// the tool (test_util_win32.cpp has the Windows ones).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place and makes the directory with mode 0700; on failure nothing
// is made and the constructor throws.
ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "rivlet-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

namespace {

// The names in the directory `fd`, "." and ".." left out.
std::vector<std::string> NamesIn(int fd) {
  // A descriptor of its own is opened because closedir closes the one fdopendir took, and this
  // leaves the caller's fd open. Any failure gives an empty list, and the sorting gives callers a
  // fixed order.
  std::vector<std::string> names;
  int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own < 0 ? nullptr : fdopendir(own);
  if (d == nullptr) {
    if (own >= 0) close(own);
    return names;
  }
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A symlink to a directory counts as not a directory, so RemoveTree unlinks the link instead of
// descending through it.
bool IsDirAt(int fd, const std::string& name) {
  struct stat st;
  return fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// O_NOFOLLOW makes a symlink or plain file at root fail the open, and it is then unlinked. Each
// level deletes its non-directories and descends into its first subdirectory. A level with none
// goes back up and removes the emptied child by the name kept in below; no path string grows with
// depth.
void RemoveTree(const std::string& root) {
  // One descriptor at a time, going back up through "..": any depth works.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    unlink(root.c_str());
    return;
  }
  std::vector<std::string> below;  // the names from root down to fd
  for (;;) {
    std::string subdir;
    for (const std::string& name : NamesIn(fd)) {
      if (!IsDirAt(fd, name)) {
        unlinkat(fd, name.c_str(), 0);
      } else if (subdir.empty()) {
        subdir = name;
      }
    }
    if (!subdir.empty()) {
      fchmodat(fd, subdir.c_str(), 0700, 0);  // tests leave locked directories behind
      int child = openat(fd, subdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        close(fd);
        fd = child;
        below.push_back(subdir);
        continue;
      }
      unlinkat(fd, subdir.c_str(), AT_REMOVEDIR);  // last try; gives up on it otherwise
      // Without this break, a directory that can be neither opened nor removed would be picked
      // again on every pass.
      if (IsDirAt(fd, subdir)) break;
      continue;
    }
    if (below.empty()) break;
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    if (parent < 0) return;
    fd = parent;
    unlinkat(fd, below.back().c_str(), AT_REMOVEDIR);
    below.pop_back();
  }
  close(fd);
  // The root itself goes last, by path, once the descriptor walk is back at the top.
  rmdir(root.c_str());
}

// Builds depth nested directories all called name, with a file "leaf" holding leaf at the bottom,
// working relative to descriptors so the depth is not bounded by path length. mkdirat's result is
// ignored, so existing directories are reused, and any failure shows up as openat returning -1,
// which ends the loop and throws.
void MakeChain(const std::string& root, const std::string& name, size_t depth, const std::string& leaf) {
  MakeDirs(root);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; i < depth && fd >= 0; ++i) {
    mkdirat(fd, name.c_str(), 0777);
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = child;
  }
  if (fd < 0) throw std::runtime_error("cannot make the chain below " + root);
  int file = openat(fd, "leaf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file < 0 || write(file, leaf.data(), leaf.size()) != static_cast<ssize_t>(leaf.size()))
    throw std::runtime_error("cannot write the leaf below " + root);
  close(file);
  close(fd);
}

// Walks down one directory per level, taking the last in sorted order, records each file's first
// 256 bytes ("?" when unreadable) and flags levels with more than one entry. For MakeChain(root,
// "a", 2, "x") the result is depth 2 and "file leaf = x\n"; a missing root gives depth 0 and "".
std::string DescribeChain(const std::string& root, size_t* depth) {
  *depth = 0;
  std::string shape;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd >= 0) {
    std::vector<std::string> names = NamesIn(fd);
    std::string dirName;
    for (const std::string& name : names) {
      if (IsDirAt(fd, name)) {
        dirName = name;
      } else {
        int file = openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[256];
        ssize_t n = file < 0 ? -1 : read(file, buffer, sizeof buffer);
        if (file >= 0) close(file);
        shape += "file " + name + " = " + (n < 0 ? "?" : std::string(buffer, static_cast<size_t>(n))) + "\n";
      }
    }
    if (names.size() > 1) shape += "more than one entry\n";
    int child = dirName.empty() ? -1 : openat(fd, dirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = child;
    if (fd >= 0) ++*depth;
  }
  return shape;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // A failed open leaves the stream bad too, so the one check covers both open and write failures.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A missing file gives the same empty string as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling link count as existing; with the error code, a missing path
  // gives false, not an exception.
  return fs::exists(fs::symlink_status(path, ec));
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

bool MakeHardLink(const std::string& existing, const std::string& link) {
  return ::link(existing.c_str(), link.c_str()) == 0;
}

// Paths are relative to root, directories end in "/", and symlinks to directories are listed
// without a slash and not followed. The result is sorted, and a missing root throws.
std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

#endif  // !_WIN32

void SetLength(const std::string& path, uint64_t length) {
  // The file is created or emptied first so that OpenForUpdate finds it; the close is tried even
  // when setting the length failed, and either failure throws.
  WriteFile(path, "");
  THandle h = OpenForUpdate(path);
  const bool ok = h != kNoHandle && SetFileLength(h, length);
  if (!CloseFile(h) || !ok) throw std::runtime_error("cannot set the length of " + path);
}

std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '/', kPathSeparator);
  return path;
}

std::vector<std::string> Native(std::vector<std::string> lines) {
  for (std::string& line : lines) line = Native(std::move(line));
  return lines;
}

std::vector<std::string> TemporaryFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& path : ListTree(root)) {
    // Any path with ".rivlet-" in it counts, at any depth.
    if (path.find(".rivlet-") != std::string::npos) out.push_back(path);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> SnapshotTree(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& rel : ListTree(root)) {
    // Directories record "/" as contents; files record all their bytes, in ListTree's sorted
    // order.
    out.emplace_back(rel, rel.back() == '/' ? "/" : ReadFile(root + "/" + rel));
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  // A trailing line end yields no empty last line, but a blank line in the middle does: "a", end,
  // end, "b", end gives three lines.
  while (at < text.size()) {
    size_t end = text.find(kLineEnd, at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + kLineEnd.size();
  }
  return lines;
}

// Matches WorkedImage: 3 files (a.txt, bb.bin, d1/x), 4 directories counting the root, and 5+4+0 =
// 9 bytes, as in kWorkedTotal.
void MakeWorkedTree(const std::string& root) {
  MakeDirs(root + "/d1/e");
  MakeDirs(root + "/d22");
  WriteFile(root + "/a.txt", "hello");
  WriteFile(root + "/bb.bin", std::string("\x01\x02\x03\x04", 4));
  WriteFile(root + "/d1/x", "");
}

void Put16(std::string& image, size_t pos, uint16_t v) {
  // Little-endian: 0x0CFF is stored as FF then 0C.
  image[pos] = static_cast<char>(v & 0xFF);
  image[pos + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& image, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) image[pos + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

namespace {

// Writes an entry header and its ASCII name at body offset `at`.
void PutEntry(std::string& img, size_t at, uint16_t kind, uint32_t size, uint32_t offset,
              const std::string& name) {
  // The entry length is 14 fixed bytes plus two per name character, so "d1" gives 18. Each
  // character is widened to one 16-bit unit, byte 12 is 0xFF and byte 13 is the character count.
  const size_t pos = 128 + at;
  Put16(img, pos, static_cast<uint16_t>(14 + 2 * name.size()));
  Put16(img, pos + 2, kind);
  Put32(img, pos + 4, size);
  Put32(img, pos + 8, offset);
  img[pos + 12] = '\xFF';
  img[pos + 13] = static_cast<char>(name.size());
  for (size_t i = 0; i < name.size(); ++i) Put16(img, pos + 14 + 2 * i, static_cast<uint8_t>(name[i]));
}

void PutSection(std::string& img, size_t at, uint16_t length, uint32_t list, uint32_t listSize) {
  // A 12-byte section: its length, the kind 0x0CFF, then the offset and size of its file list.
  const size_t pos = 128 + at;
  Put16(img, pos, length);
  Put16(img, pos + 2, 0x0CFF);
  Put32(img, pos + 4, list);
  Put32(img, pos + 8, listSize);
}

}  // namespace

std::string ImageHeaders(uint32_t dirAreaSize, uint32_t listAreaSize, uint32_t bodySize) {
  // 172 bytes: the 128-byte outer header and the 44-byte inner one at 128. The body size is stored
  // in both, and the list area is placed right after the directory area, which starts at body
  // offset 44.
  std::string img(172, '\0');
  img.replace(0, 10, "ROLF_image");
  Put32(img, 36, bodySize);
  img.replace(40, 4, std::string("\x00\x00\x0A\x04", 4));
  img.replace(128, 8, std::string("ROLF\x2C\xFF\x00\x01", 8));
  Put32(img, 128 + 8, 44);
  Put32(img, 128 + 12, dirAreaSize);
  Put32(img, 128 + 16, 44 + dirAreaSize);
  Put32(img, 128 + 20, listAreaSize);
  Put32(img, 128 + 36, bodySize);
  return img;
}

std::string OlderImage(uint32_t offset) {
  // The body is 44 header bytes plus one 12-byte root section with no file list, so 56; the image
  // is 184 bytes after the offset's zero bytes.
  return std::string(offset, '\0') + ImageHeaders(12, 0, 56) + std::string("\x0C\x00\xFF\x0C", 4) +
         std::string(8, '\0');
}

std::string WorkedImage() {
  // The directory area runs from 0x2C to 0x94 and the list area from 0x94 to 0xD8. Data starts at
  // 0xD8 with "hello" padded to 0xE0, followed by bb.bin's 4 bytes up to 0xE4; that is 128 + 0xE4
  // = 356 bytes in all.
  std::string img = ImageHeaders(0x68, 0x44, 0xE4);
  img.resize(356);
  PutSection(img, 0x2C, 0x34, 0x94, 0x34);
  PutEntry(img, 0x38, 0x100E, 0x1C, 0x60, "d1");
  // d1's entry runs from 0x38 for 18 bytes to 0x4A; two 0xFF bytes pad it to the next 4-byte
  // boundary, 0x4C.
  img.replace(128 + 0x4A, 2, "\xFF\xFF");
  PutEntry(img, 0x4C, 0x100E, 0x0C, 0x88, "d22");
  PutSection(img, 0x60, 0x1C, 0xC8, 0x10);
  PutEntry(img, 0x6C, 0x100E, 0x0C, 0x7C, "e");
  PutSection(img, 0x7C, 0x0C, 0, 0);
  PutSection(img, 0x88, 0x0C, 0, 0);
  PutEntry(img, 0x94, 0x010E, 5, 0xD8, "a.txt");
  PutEntry(img, 0xAC, 0x010E, 4, 0xE0, "bb.bin");
  // bb.bin's entry is 14 + 12 = 26 bytes from 0xAC, ending at 0xC6; two bytes pad it to 0xC8.
  img.replace(128 + 0xC6, 2, "\xFF\xFF");
  PutEntry(img, 0xC8, 0x010E, 0, 0xE4, "x");
  img.replace(128 + 0xD8, 12, std::string("hello\xFF\xFF\xFF\x01\x02\x03\x04", 12));
  return img;
}

// Each level is a 28-byte section-plus-entry pointing to the next section, and the last level is a
// bare 12-byte section. For depth 1: dirArea is 40 and the body 84; the section at 44 holds an
// entry for "a" (16 bytes) that points to a 12-byte section at 72.
std::string ChainImage(uint32_t depth) {
  const uint32_t dirArea = 28 * depth + 12;
  std::string img = ImageHeaders(dirArea, 0, 44 + dirArea);
  img.resize(128 + 44 + dirArea);
  for (uint32_t i = 0; i <= depth; ++i) {
    const size_t s = 128 + 44 + 28 * i;
    Put16(img, s, i < depth ? 28 : 12);
    Put16(img, s + 2, 0x0CFF);
    if (i == depth) break;
    Put16(img, s + 12, 16);
    Put16(img, s + 14, 0x100E);
    Put32(img, s + 16, i + 1 < depth ? 28 : 12);
    Put32(img, s + 20, 44 + 28 * (i + 1));
    img[s + 24] = '\xFF';
    img[s + 25] = 1;
    Put16(img, s + 26, u'a');
  }
  return img;
}

const std::string kWorkedTotal = "; Total 3 files, 4 directories, 9 bytes in files, image 356 bytes";

// Offsets of the areas in WorkedImage, printed the same by pack and unpack.
const std::vector<std::string> kWorkedLayout = {
    "; Offset directories [0x2C]", "; Size directories [0x68]", "; Offset files [0x94]",
    "; Size files [0x44]", "; Offset data [0xD8]"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> WorkedUnpackLines(const std::string& dir, uint32_t startOffset) {
  // Unpack positions count from the image start (128 plus the body offset) and are moved by
  // startOffset: with 0x400, a.txt's 0x114 prints as [0x514]. The layout lines are not moved.
  auto at = [&](uint32_t pos) {
    std::ostringstream s;
    s << "[0x" << std::uppercase << std::hex << pos + startOffset << "]";
    return s.str();
  };
  return {"; Offset directories [0x2C]",
          "; Size directories [0x68]",
          "; Offset files [0x94]",
          "; Size files [0x44]",
          "; Offset data [0xD8]",
          "; Extracting [" + dir + kPathSeparator + "] on " + at(0xAC) + " length [0x34]",
          ";  [a.txt] on " + at(0x114) + " length [0x5]",
          ";  [bb.bin] on " + at(0x12C) + " length [0x4]",
          "; Extracting [" + Native("d1/") + "] on " + at(0xE0) + " length [0x1C]",
          ";  [x] on " + at(0x148) + " length [0x0]",
          "; Extracting [" + Native("e/") + "] on " + at(0xFC) + " length [0xC]",
          "; Extracting [" + Native("d22/") + "] on " + at(0x108) + " length [0xC]"};
}

// Packing prints body offsets, so d1's section shows as [0x60] here but as 0xE0 when unpacking.
std::vector<std::string> WorkedPackLines(const std::string& dir) {
  return {"; Offset directories [0x2C]",
          "; Size directories [0x68]",
          "; Offset files [0x94]",
          "; Size files [0x44]",
          "; Offset data [0xD8]",
          "; Packing [" + dir + kPathSeparator + "] on [0x2C]",
          ";  [a.txt] on [0x94]",
          ";  [bb.bin] on [0xAC]",
          "; Packing [" + Native("d1/") + "] on [0x60]",
          ";  [x] on [0xC8]",
          "; Packing [" + Native("e/") + "] on [0x7C]",
          "; Packing [" + Native("d22/") + "] on [0x88]"};
}

#ifndef _WIN32

namespace {

// The binary as the user "nobody" can run it: the build tree may lie below
// a directory only its owner can enter (a home of mode 0700), so the child
// that drops its rights runs a copy kept in a directory of its own.
const std::string& UnprivilegedBinary() {
  // The statics make the copy once per process and keep its directory until exit; mkdtemp's 0700
  // is widened to 0755 so that nobody can reach the copy.
  static ScratchDir dir;
  static const std::string path = [] {
    const std::string copy = dir / "rivlet";
    fs::copy_file(RIVLET_BINARY, copy, fs::copy_options::overwrite_existing);
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(copy, fs::perms(0755));
    return copy;
  }();
  return path;
}

}  // namespace

namespace {

struct TChild {
  pid_t pid;
  int output;  // the read end of its standard output
};

TChild StartTool(const std::vector<std::string>& args, const std::string& cwd,
                 uint64_t fileSizeLimit, bool unprivileged, uint64_t openFiles, int pipeSize) {
  // Rights are dropped only when running as root; otherwise the built binary runs as the current
  // user even when unprivileged is asked for.
  const bool dropRights = unprivileged && geteuid() == 0;
  const std::string program = dropRights ? UnprivilegedBinary() : std::string(RIVLET_BINARY);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  if (pipeSize != 0 && fcntl(pipeFds[0], F_SETPIPE_SZ, pipeSize) < 0)
    throw std::runtime_error("cannot size the pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The exit codes 125, 126 and 127 tell set-up failures in the child apart from the tool's own
    // statuses.
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    const uid_t kNobody = 65534;
    // Groups are cleared and set before setuid, since after it the process may no longer change
    // them.
    if (dropRights && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(125);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // The limits are set after rights are dropped and just before exec; a failing setrlimit is
    // ignored.
    if (fileSizeLimit != 0) {
      struct rlimit lim = {fileSizeLimit, fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (openFiles != 0) {
      struct rlimit lim = {openFiles, openFiles};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its write end so that reading hits end of file once the child exits.
  close(pipeFds[1]);
  return {pid, pipeFds[0]};
}

ToolResult FinishTool(const TChild& child) {
  ToolResult result;
  char buf[4096];
  ssize_t n;
  while ((n = read(child.output, buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  close(child.output);
  int status = 0;
  waitpid(child.pid, &status, 0);
  // A child killed by a signal reports status -1, with the signal number kept apart.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.lines = Lines(result.out);
  return result;
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& args, const std::string& cwd,
                   uint64_t fileSizeLimit, bool unprivileged, uint64_t openFiles) {
  return FinishTool(StartTool(args, cwd, fileSizeLimit, unprivileged, openFiles, 0));
}

ToolResult RunToolStalled(const std::vector<std::string>& args, const std::string& cwd,
                          const std::function<void(int pid)>& whileStalled) {
  // The pipe is shrunk to 4096 bytes. It is then polled every millisecond, up to 30000 times,
  // until its queued bytes reach its capacity, which means the child is blocked writing, or until
  // the child has exited. WNOWAIT leaves the exit for FinishTool's waitpid, and whileStalled runs
  // in every case, timeout included.
  TChild child = StartTool(args, cwd, 0, false, 0, 4096);
  const int capacity = fcntl(child.output, F_GETPIPE_SZ);
  for (int waited = 0; waited < 30000; ++waited) {
    int queued = 0;
    if (ioctl(child.output, FIONREAD, &queued) == 0 && queued >= capacity) break;  // pipe full
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child.pid)
      break;  // ended without stalling
    usleep(1000);
  }
  whileStalled(child.pid);
  return FinishTool(child);
}

// kFull points standard output at fullDevice, kClosed leaves descriptor 1 closed, and kReaderGone
// gives a pipe with no reader. The child exits 124 if the device cannot be opened; a child killed
// by a signal reports -1.
int RunToolWithBadStdout(const std::vector<std::string>& args, const std::string& cwd,
                         TBadStdout out, const std::string& fullDevice) {
  // The pipe's only reader is gone before the tool starts.
  int pipeFds[2] = {-1, -1};
  if (out == TBadStdout::kReaderGone) {
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    close(pipeFds[0]);
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (out == TBadStdout::kFull) {
      int full = open(fullDevice.c_str(), O_WRONLY);
      if (full < 0 || dup2(full, STDOUT_FILENO) < 0) _exit(124);
      close(full);
    } else if (out == TBadStdout::kClosed) {
      close(STDOUT_FILENO);
    } else {
      dup2(pipeFds[1], STDOUT_FILENO);
      close(pipeFds[1]);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    std::string program = RIVLET_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (out == TBadStdout::kReaderGone) close(pipeFds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif  // !_WIN32

// An image whose root holds the given files, in that order.
std::string FilesImage(const std::vector<std::pair<std::u16string, std::string>>& files) {
  // Each entry and each file's data is padded to 4 bytes, and the resize fills the padding with
  // 0xFF. One file "a" of 5 bytes gives a 16-byte entry at 56, data at 72, and a body of 56 + 16 +
  // 8 = 80; with no files the root's list offset is 0.
  uint32_t listSize = 0, dataSize = 0;
  for (const auto& [name, contents] : files) {
    listSize = AlignUp4(listSize + 14 + 2 * static_cast<uint32_t>(name.size()));
    dataSize += AlignUp4(static_cast<uint32_t>(contents.size()));
  }
  std::string img = ImageHeaders(12, listSize, 56 + listSize + dataSize);
  img.resize(128 + 56 + listSize + dataSize, '\xFF');
  Put16(img, 128 + 44, 12);
  Put16(img, 128 + 46, 0x0CFF);
  Put32(img, 128 + 48, listSize == 0 ? 0 : 56);
  Put32(img, 128 + 52, listSize);
  uint32_t entry = 56, data = 56 + listSize;
  for (const auto& [name, contents] : files) {
    const size_t pos = 128 + entry;
    Put16(img, pos, static_cast<uint16_t>(14 + 2 * name.size()));
    Put16(img, pos + 2, 0x010E);
    Put32(img, pos + 4, static_cast<uint32_t>(contents.size()));
    Put32(img, pos + 8, data);
    img[pos + 12] = '\xFF';
    img[pos + 13] = static_cast<char>(name.size());
    for (size_t i = 0; i < name.size(); ++i) Put16(img, pos + 14 + 2 * i, name[i]);
    img.replace(128 + data, contents.size(), contents);
    entry = AlignUp4(entry + 14 + 2 * static_cast<uint32_t>(name.size()));
    data += AlignUp4(static_cast<uint32_t>(contents.size()));
  }
  return img;
}

std::vector<std::string> UnpackInProcess(const std::string& image, const std::string& imagePath,
                                         const std::string& out, bool* errors, bool overwrite) {
  WriteFile(imagePath, image);
  // Runs the unpack inside the test process from start offset 0 into out plus a trailing
  // separator; the error flag goes back through the pointer.
  const TCaptured run = Capture([&](TReport& r) { return UnpackImage(r, imagePath, out + kPathSeparator, 0, overwrite); });
  *errors = run.errors;
  return Lines(run.lines);
}
