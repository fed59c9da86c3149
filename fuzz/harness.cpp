#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"
#include "args/args.h"
#include "pack/pack.h"
#include "platform/platform.h"
#include "unpack/examine.h"
#include "scan/scan.h"
#include "unpack/unpack.h"

// The platform layer tells the harness of every file and directory it is
// about to create, wherever the walk creates it.

bool InsideTarget(std::string_view target, std::string_view path, bool mayBeTarget) {
  if (mayBeTarget && (path == target || path == target.substr(0, target.size() - 1))) return true;
  if (path.substr(0, target.size()) != target) return false;
  path.remove_prefix(target.size());
  for (;;) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
    if (path.empty()) return true;  // a trailing "/"
  }
}

namespace {

// While an unpack run is being watched: the target path with its "/".
std::string g_watchedOut;
bool g_watching = false;
bool g_readOnly = false;  // a list or check run: nothing may be created
std::string g_violation;
uint64_t g_creations = 0;
std::string g_cwd;

// Resolves where a creation lands: the directory's path as the host sees
// it now, then the name, and checks it against the target.
void Watch(TDirHandle dir, const std::string& name, bool isDirectory) {
  if (!g_watching) return;
  ++g_creations;
  std::string path = name;
  if (dir != kNoDir) {
    std::string dirPath;
    path = DirectoryPathOf(dir, &dirPath) ? dirPath + "/" + name : "(unknown)/" + name;
  } else if (!path.empty() && path[0] != '/') {
    path = g_cwd + "/" + path;
  }
  const char* what = isDirectory ? "directory made" : "file opened for writing";
  if (!g_violation.empty()) return;
  if (g_readOnly) {
    g_violation = std::string(what) + " by a list or check: [" + path + "]";
  } else if (!InsideTarget(g_watchedOut, path, isDirectory)) {  // the target is made too
    g_violation = std::string(what) + " outside the target or through . or ..: [" + path + "]";
  }
}

struct TFound {
  std::string name;
  struct stat st;
};

// The entries of a directory, "." and ".." left out, links not followed.
bool List(const std::string& dir, std::vector<TFound>* found) {
  found->clear();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    TFound f{name, {}};
    if (lstat((dir + "/" + name).c_str(), &f.st) != 0) continue;  // gone meanwhile
    found->push_back(std::move(f));
  }
  closedir(d);
  std::sort(found->begin(), found->end(),
            [](const TFound& a, const TFound& b) { return a.name < b.name; });
  return true;
}

// Removes `path` and, for a directory, everything below it.
void RemoveAll(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    std::vector<TFound> found;
    List(path, &found);
    for (const TFound& f : found) RemoveAll(path + "/" + f.name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

bool WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return close(fd) == 0 && done == size;
}

bool SameContents(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> got(size + 1);
  size_t have = 0;
  for (;;) {
    ssize_t r = read(fd, got.data() + have, got.size() - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
    if (have == got.size()) break;
  }
  close(fd);
  return have == size && std::equal(data, data + size, got.begin());
}

// Walks everything below `dir` (a path inside out/), adding up the bytes
// and the entries found in `*bytes` and `*entries`.
std::string CheckTarget(const std::string& dir, uint64_t* bytes, uint64_t* entries) {
  std::vector<TFound> found;
  if (!List(dir, &found)) return "cannot list [" + dir + "]";
  for (const TFound& f : found) {
    const std::string path = dir + "/" + f.name;
    ++*entries;
    if (S_ISDIR(f.st.st_mode)) {
      std::string problem = CheckTarget(path, bytes, entries);
      if (!problem.empty()) return problem;
    } else if (!S_ISREG(f.st.st_mode)) {
      return "neither a directory nor a plain file: [" + path + "]";
    } else {
      *bytes += static_cast<uint64_t>(f.st.st_size);
    }
  }
  return "";
}

std::string CheckNames(const std::string& dir, const std::vector<std::string>& allowed) {
  std::vector<TFound> found;
  if (!List(dir, &found)) return "cannot list [" + dir + "]";
  for (const TFound& f : found) {
    if (std::find(allowed.begin(), allowed.end(), f.name) == allowed.end())
      return "found outside the target: [" + dir + "/" + f.name + "]";
  }
  return "";
}

}  // namespace

bool MakeUnpackBox(TUnpackBox* box) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/rivlet-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  // The path as the host resolves it, as the watch sees directories.
  char* real = realpath(pattern.c_str(), nullptr);
  if (real == nullptr) return false;
  box->root = real;
  std::free(real);
  box->box = box->root + "/box";
  box->image = box->box + "/img.bin";
  box->out = box->box + "/out";
  return mkdir(box->box.c_str(), 0700) == 0;
}

void RemoveUnpackBox(const TUnpackBox& box) { RemoveAll(box.root); }

namespace {

TUnpackBox g_fuzzBox;
bool g_fuzzBoxMade = false;

void RemoveFuzzBox() { RemoveUnpackBox(g_fuzzBox); }

}  // namespace

int RunBoxedCheck(const char* what, TBoxCheck check, const uint8_t* data, size_t size) {
  if (!g_fuzzBoxMade) {
    if (!MakeUnpackBox(&g_fuzzBox)) {
      std::fprintf(stderr, "cannot make a scratch directory\n");
      std::exit(2);
    }
    g_fuzzBoxMade = true;
    std::atexit(RemoveFuzzBox);
  }
  const std::string problem = check(g_fuzzBox, data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s check failed: %s\n", what, problem.c_str());
    __builtin_trap();
  }
  return 0;
}

namespace {

std::string CheckLineStarts(const std::string& lines) {
  for (size_t at = 0; at < lines.size();) {
    if (lines.compare(at, 2, "; ") != 0) return "a line that does not start with \"; \"";
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) return "a line without its newline";
    at = end + 1;
  }
  return "";
}

bool StartsWithAny(const std::string& line, std::initializer_list<const char*> starts) {
  return std::any_of(starts.begin(), starts.end(),
                     [&](const char* start) { return line.rfind(start, 0) == 0; });
}

// The error lines about the image among `lines`, with "[" + `target` made
// "[" so that paths on the host read as paths inside the image. Errors of
// the host (a directory or file that could not be made or written) are
// left out and counted in `*hostErrors`; so are entries landing on one
// file, which only an unpack meets and which depends on the host's file
// system, counted in `*sameFile`.
// A long path is shortened in a line by the length of the whole path, and
// an unpack's path is longer by its target than the listing's: two lines
// about one entry may then differ there alone. A path that is long enough
// to be cut in either is left out of the comparison; the message and the
// numbers after it stay.
std::string WithoutCutPath(const std::string& line) {
  constexpr size_t kMayBeCut = 128;  // well under the 256 bytes a line shows, less any target
  const size_t open = line.find('[');
  if (open == std::string::npos) return line;
  size_t close = line.rfind(" length [0x");
  if (close == std::string::npos || close < open) close = line.size();
  if (close - open < kMayBeCut) return line;
  return line.substr(0, open) + "[cut]" + line.substr(close);
}

std::vector<std::string> ImageErrors(const std::string& lines, const std::string& target, int* hostErrors,
                                     int* sameFile) {
  std::vector<std::string> errors;
  size_t at = 0;
  while (at < lines.size()) {
    const size_t end = lines.find('\n', at);
    std::string line = lines.substr(at, end - at);
    at = end == std::string::npos ? lines.size() : end + 1;
    if (line.rfind("; error: ", 0) != 0) continue;
    if (StartsWithAny(line, {"; error: cannot create directory [", "; error: cannot create file [",
                             "; error: cannot write file [",
                             "; error: directory changed while unpacking ["})) {
      ++*hostErrors;
      continue;
    }
    if (line.rfind("; error: name used twice, earlier contents lost [", 0) == 0) {
      ++*sameFile;
      continue;
    }
    if (size_t p = line.find("[" + target); !target.empty() && p != std::string::npos)
      line.erase(p + 1, target.size());
    errors.push_back(WithoutCutPath(line));
  }
  return errors;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Lists and checks the image the unpack run just read, with the watch
// refusing any creation. Listing must give the image errors the unpack
// gave, and the check must fail when there were any.
std::string CheckListAndCheck(const TUnpackBox& box, uint32_t startOffset, const std::string& unpackLines) {
  g_violation.clear();
  g_readOnly = true;
  WatchCreations(Watch);
  g_watching = true;
  const TCaptured list = Capture([&](TReport& r) { return ListImage(r, box.image, startOffset); });
  const TCaptured check = Capture([&](TReport& r) { return CheckImage(r, box.image, startOffset, 0); });
  const bool listed = list.ok;
  const bool checked = check.ok;
  const std::string& listLines = list.lines;
  const std::string& checkLines = check.lines;
  g_watching = false;
  WatchCreations(nullptr);
  g_readOnly = false;
  if (!g_violation.empty()) return g_violation;
  std::string problem = CheckLineStarts(listLines);
  if (problem.empty()) problem = CheckLineStarts(checkLines);
  if (!problem.empty()) return problem;

  int hostErrors = 0, sameFile = 0, none = 0;
  const std::vector<std::string> unpacked = ImageErrors(unpackLines, box.out + "/", &hostErrors, &sameFile);
  const std::vector<std::string> listed_ = ImageErrors(listLines, "", &none, &none);
  if ((!unpacked.empty() || sameFile != 0) && checked)
    return "the check passes an image an unpack reports:\n" + unpackLines;
  // An error of the host changes what an unpack goes on to do.
  if (hostErrors != 0) return "";
  if (listed_ != unpacked)
    return "the listing's errors differ from the unpack's:\n" + Joined(listed_) + "against\n" +
           Joined(unpacked);
  if (listed != unpacked.empty()) return "the listing's result does not match its errors";
  return "";
}

}  // namespace

std::string CheckUnpackInput(const TUnpackBox& box, const uint8_t* data, size_t size) {
  if (size == 0) return "";
  const uint32_t startOffset = data[0] % 64;
  const uint8_t* image = data + 1;
  const size_t imageSize = size - 1;

  // A clean box: whatever an earlier run left is gone.
  std::vector<TFound> found;
  List(box.root, &found);
  for (const TFound& f : found) {
    if (f.name != "box") RemoveAll(box.root + "/" + f.name);
  }
  List(box.box, &found);
  for (const TFound& f : found) RemoveAll(box.box + "/" + f.name);
  if (!WriteWhole(box.image, image, imageSize)) return "cannot write [" + box.image + "]";

  char* cwd = getcwd(nullptr, 0);
  g_watchedOut = box.out + "/";
  g_cwd = cwd != nullptr ? cwd : "";
  std::free(cwd);
  WatchCreations(Watch);
  g_violation.clear();
  g_watching = true;
  const std::string lines = Capture([&](TReport& r) { return UnpackImage(r, box.image, box.out + "/", startOffset); }).lines;
  g_watching = false;
  WatchCreations(nullptr);

  if (!g_violation.empty()) return g_violation;
  std::string problem = CheckLeftovers(box, image, imageSize);
  if (problem.empty()) problem = CheckLineStarts(lines);
  if (problem.empty()) problem = CheckListAndCheck(box, startOffset, lines);
  return problem;
}

std::string CheckLeftovers(const TUnpackBox& box, const uint8_t* image, size_t imageSize) {
  std::string problem = CheckNames(box.root, {"box"});
  if (problem.empty()) problem = CheckNames(box.box, {"img.bin", "out"});
  if (!problem.empty()) return problem;
  if (!SameContents(box.image, image, imageSize)) return "the image was changed";
  struct stat st;
  if (lstat(box.out.c_str(), &st) != 0) return "";
  if (!S_ISDIR(st.st_mode)) return "the target is not a directory";
  uint64_t bytes = 0, entries = 0;
  problem = CheckTarget(box.out, &bytes, &entries);
  if (!problem.empty()) return problem;
  // Each file and directory comes from an entry of its own, which starts
  // at a position of its own, and each byte of file contents from a byte of
  // the image that no other file uses.
  if (bytes > imageSize) return "files hold more bytes than the image";
  if (entries > imageSize) return "more files and directories than the image has bytes";
  return "";
}

namespace {

std::string ReadWhole(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[4096];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  return bytes;
}

// Path -> contents of every file below `dir` ("/" for a directory), in
// name order; names beginning with "." are left out with all below them,
// as the writer leaves them out.
void Snapshot(const std::string& dir, const std::string& rel,
              std::vector<std::pair<std::string, std::string>>* out) {
  std::vector<TFound> found;
  List(dir, &found);
  for (const TFound& f : found) {
    if (f.name[0] == '.') continue;
    const std::string path = dir + "/" + f.name;
    if (S_ISDIR(f.st.st_mode)) {
      out->emplace_back(rel + f.name + "/", "/");
      Snapshot(path, rel + f.name + "/", out);
      continue;
    }
    out->emplace_back(rel + f.name, ReadWhole(path));
  }
}

// Runs one pack or unpack with its lines captured; true when it succeeded
// without an error line.
bool Quietly(bool pack, const std::string& image, const std::string& dir, std::string* lines) {
  const TCaptured run = Capture([&](TReport& r) { return pack ? PackImage(r, image, dir + "/", 0) : UnpackImage(r, image, dir + "/", 0); });
  *lines = run.lines;
  return run.ok && !run.errors;
}

}  // namespace

std::string CheckRoundTripInput(const TUnpackBox& box, const uint8_t* data, size_t size) {
  std::string problem = CheckUnpackInput(box, data, size);
  if (!problem.empty()) return problem;
  struct stat st;
  if (lstat(box.out.c_str(), &st) != 0) return "";  // nothing came out

  // The writer may refuse what a hostile image made (a directory fed by
  // two sections can outgrow one section); then there is nothing to compare.
  const std::string first = box.root + "/first.img", second = box.root + "/second.img";
  const std::string copy = box.root + "/copy";
  std::string lines;
  if (!Quietly(true, first, box.out, &lines)) return "";
  if (!Quietly(false, first, copy, &lines)) return "the writer's image does not unpack cleanly:\n" + lines;
  std::vector<std::pair<std::string, std::string>> extracted, copied;
  Snapshot(box.out, "", &extracted);
  Snapshot(copy, "", &copied);
  if (extracted != copied) return "the tree packed and unpacked again differs";
  if (!Quietly(true, second, copy, &lines)) return "the copy does not pack:\n" + lines;
  if (ReadWhole(first) != ReadWhole(second)) return "the copy packs to other bytes";
  return "";
}

uint64_t WatchedCreations() { return g_creations; }

std::string CheckScanInput(const TUnpackBox& box, const uint8_t* data, size_t size) {
  if (size < 2) return "";
  const size_t piece = 1 + data[0];
  const std::string noise(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t split = noise.size() * data[1] / 256;

  // The headers of an empty image.
  TImageHeader imageHeader = InitImageHeader();
  TVolumeHeader volume = InitVolumeHeader();
  volume.dirAreaSize = kSectionHeaderSize;
  volume.listAreaOffset = kVolumeHeaderSize + kSectionHeaderSize;
  imageHeader.bodySize = volume.bodySize = volume.listAreaOffset;
  std::string start(kImageHeaderSize + kVolumeHeaderSize, '\0');
  EncodeImageHeader(imageHeader, reinterpret_cast<uint8_t*>(start.data()));
  EncodeVolumeHeader(volume, reinterpret_cast<uint8_t*>(start.data()) + kImageHeaderSize);

  // The second image is cut right after its headers, at the end of the dump.
  const std::string dump = noise.substr(0, split) + start + noise.substr(split) + start;
  const std::vector<uint32_t> planted = {static_cast<uint32_t>(split),
                                         static_cast<uint32_t>(dump.size() - start.size())};
  std::vector<uint32_t> expected;
  for (size_t i = 0; i + start.size() <= dump.size(); ++i) {
    if (ImageStartsAt(reinterpret_cast<const uint8_t*>(dump.data()) + i, TImageProbe::kPlausible))
      expected.push_back(static_cast<uint32_t>(i));
  }
  for (uint32_t at : planted) {
    if (std::find(expected.begin(), expected.end(), at) == expected.end())
      return "a planted image is not plausible";
  }

  if (!WriteWhole(box.image, reinterpret_cast<const uint8_t*>(dump.data()), dump.size()))
    return "cannot write [" + box.image + "]";
  THandle file = OpenForRead(box.image);
  if (file == kNoHandle) return "cannot open [" + box.image + "]";
  std::vector<uint32_t> found;
  uint64_t failedAt = 0;
  const bool read = FindImages(file, kScanEnd, piece, [&](uint32_t at) { found.push_back(at); }, &failedAt);
  CloseFile(file);
  if (!read) return "a read error";
  if (found != expected) {
    std::string text = "found";
    for (uint32_t at : found) text += " " + FormatHex(at);
    text += ", expected";
    for (uint32_t at : expected) text += " " + FormatHex(at);
    return text + " with pieces of " + std::to_string(piece) + " bytes";
  }
  return "";
}

namespace {

uint64_t Parse(const std::string& text) { return ParseOptionNumber(text); }

std::string Decimal(uint64_t v) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v != 0);
  return text;
}

}  // namespace

std::string CheckOptionNumberInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint64_t value = Parse(text);
  if (Parse("  " + text) != value) return "leading blanks changed the value of [" + text + "]";
  if (Parse(text + "z") != value || Parse(text + "g") != value)
    return "trailing text changed the value of [" + text + "]";
  const bool unsigned_ = text.empty() || (text[0] != ' ' && text[0] != '-' && text[0] != '+');
  if (unsigned_ && Parse("-" + text) != 0 - value) return "a minus did not negate [" + text + "]";
  if (unsigned_ && Parse("+" + text) != value) return "a plus changed the value of [" + text + "]";

  // The first eight bytes as a value, written out and read back.
  uint64_t v = 0;
  for (size_t i = 0; i < std::min<size_t>(size, 8); ++i) v = v << 8 | data[i];
  for (const char* prefix : {"0x", "0X", "$", "x"}) {
    if (Parse(prefix + FormatHex(v)) != v) return std::string("hexadecimal ") + prefix + FormatHex(v) + " misread";
  }
  // Decimal reads 63 bits' worth: every value up to the largest signed one.
  const uint64_t d = v >> 1;
  if (Parse(Decimal(d)) != d) return "decimal " + Decimal(d) + " misread";
  if (Parse("-" + Decimal(d)) != 0 - d) return "decimal -" + Decimal(d) + " misread";
  return "";
}
