// Shared helpers for the tests: scratch directories, files, the worked
// example image, and running the built binary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

// A relative path written with "/" as the host writes it (with "\\" on
// Windows).
std::string Native(std::string path);
// The same for every line of expected output.
std::vector<std::string> Native(std::vector<std::string> lines);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + kPathSeparator + Native(name); }

 private:
  std::string path_;
};

// Removes `root` and everything below it, whatever the depth.
void RemoveTree(const std::string& root);

// A chain of `depth` directories named `name` below `root`, the innermost
// holding the file "leaf" with `leaf` in it; made by descriptor, so it may
// go deeper than any path the host resolves.
void MakeChain(const std::string& root, const std::string& name, size_t depth, const std::string& leaf);
// Walks such a chain by descriptor: `*depth` receives the directories
// below `root`, the result describes the files met (and any directory
// holding more than one entry).
std::string DescribeChain(const std::string& root, size_t* depth);

void WriteFile(const std::string& path, const std::string& bytes);
// Makes `path` a file of `length` zero bytes (sparse where the system
// makes it so).
void SetLength(const std::string& path, uint64_t length);
#ifdef _WIN32
// `path` in the long-path form, for the system's wide calls.
std::wstring HostPath(const std::string& path);
#endif
// A second name for the file at `existing`; false when it cannot be made.
bool MakeHardLink(const std::string& existing, const std::string& link);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);

// Every path below `root`, relative to it, sorted; directories end in "/".
std::vector<std::string> ListTree(const std::string& root);
// The paths below `root` of temporary files the tool writes an image into
// (".NAME.rivlet-" and a suffix); none should be left after a run.
std::vector<std::string> TemporaryFiles(const std::string& root);
// Path -> contents for every file below `root` (directories map to "/").
std::vector<std::pair<std::string, std::string>> SnapshotTree(const std::string& root);

// Writes `image` to `imagePath` and unpacks it into `out` in this process
// (so that the test's watches see every step); returns its lines, and in
// `*errors` whether an error line was printed. `overwrite` is "-o".
std::vector<std::string> UnpackInProcess(const std::string& image, const std::string& imagePath,
                                         const std::string& out, bool* errors, bool overwrite = false);

// The text split into lines, each ended by the host's line end (CR LF on
// Windows; the last one ends the last line).
std::vector<std::string> Lines(const std::string& text);

// The worked example: root holds a.txt ("hello"), bb.bin (01 02 03 04),
// d1 (holding the empty file x and the empty directory e) and the empty
// directory d22. Its image is put together here field by field.
void MakeWorkedTree(const std::string& root);
// The image and volume headers (172 bytes) of an image whose body is laid
// out as given, directory area first.
std::string ImageHeaders(uint32_t dirAreaSize, uint32_t listAreaSize, uint32_t bodySize);
std::string WorkedImage();
// An image as an earlier pack left it: the image of an empty tree after
// `offset` zero bytes.
std::string OlderImage(uint32_t offset = 0);

// Little-endian field writers for building images by hand.
void Put16(std::string& image, size_t pos, uint16_t v);
void Put32(std::string& image, size_t pos, uint32_t v);

struct ToolResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::vector<std::string> lines;
};

// Runs the built rivlet in `cwd` with `args`. `fileSizeLimit`, when not 0,
// is set as the child's file-size resource limit; `unprivileged` runs it
// as the user "nobody" when the tests run as root, so that file
// permissions apply to it.
// `openFiles`, when not 0, limits the descriptors the child may hold.
// (The three are POSIX only.)
ToolResult RunTool(const std::vector<std::string>& args, const std::string& cwd,
                   uint64_t fileSizeLimit = 0, bool unprivileged = false, uint64_t openFiles = 0);

// Runs rivlet like RunTool, with its output going to a pipe of one page
// that is not read until `whileStalled` (given the process id) returns.
// Once the tool has printed more than its output buffer and the pipe hold,
// it waits part-way through its work; `whileStalled` runs then (or, should
// the tool never stall, once it has ended or after 30 seconds).
ToolResult RunToolStalled(const std::vector<std::string>& args, const std::string& cwd,
                          const std::function<void(int pid)>& whileStalled);

// Standard output that cannot take the tool's lines.
enum class TBadStdout {
  kFull,        // a full device (a node like /dev/full the test makes): every write fails
  kClosed,      // no file descriptor 1 at all
  kReaderGone,  // a pipe whose reader has closed its end
};

// Runs the built rivlet in `cwd` with `args` and standard output as `out`
// (for kFull, the device node at `fullDevice`); returns the exit status
// (-1 when it did not exit normally).
int RunToolWithBadStdout(const std::vector<std::string>& args, const std::string& cwd,
                         TBadStdout out, const std::string& fullDevice = "");

// An image whose root holds the given files (name, contents), in that
// order.
std::string FilesImage(const std::vector<std::pair<std::u16string, std::string>>& files);

// An image whose root holds one directory "a", whose section holds one
// directory "a", and so on `depth` levels down.
std::string ChainImage(uint32_t depth);

// The five layout lines of the worked image.
extern const std::vector<std::string> kWorkedLayout;
// Its size line: "; Total 3 files, 4 directories, 9 bytes in files, image 356 bytes".
extern const std::string kWorkedTotal;
// `a` followed by `b`.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b);

// The lines the program prints for the worked image at `startOffset`
// unpacked into `dir`, "; Done" excluded (directories end in the host's
// separator).
std::vector<std::string> WorkedUnpackLines(const std::string& dir, uint32_t startOffset);
// The lines printed when packing the worked tree named `dir`.
std::vector<std::string> WorkedPackLines(const std::string& dir);
