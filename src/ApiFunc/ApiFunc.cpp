#include "ApiFunc/ApiFunc.h"

#include <algorithm>

#include "image/image.h"
#include "platform/platform.h"

std::string FormatHex(uint64_t value, unsigned digits) {
  if (digits > 32) digits = 0;
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (text.size() < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

std::string Bracketed(uint64_t value) { return "[0x" + FormatHex(value) + "]"; }

std::string Because(const std::string& reason) { return reason.empty() ? reason : ": " + reason; }

namespace {

// Where the last component of `path` starts, and `path` without a trailing
// separator.
size_t LastComponentStart(std::string_view* path) {
  if (!path->empty() && IsPathSeparator(path->back())) path->remove_suffix(1);
  // On Windows a drive ends a component too ("M:named" is "named" in the
  // current folder of M:), unless it is all there is ("C:").
  const size_t drive = path->size() > 2 && (*path)[1] == ':' && IsBareDrive(path->substr(0, 2)) ? 2 : 0;
  size_t slash = path->size();
  while (slash > drive && !IsPathSeparator((*path)[slash - 1])) --slash;
  return slash;
}

}  // namespace

std::string LastDirName(std::string_view path) {
  path.remove_prefix(LastComponentStart(&path));
  std::string name(path);
  name += kPathSeparator;
  return name;
}

bool SplitLastComponent(std::string_view path, std::string* parent, std::string* name) {
  while (path.size() > 1 && IsPathSeparator(path.back()) && IsPathSeparator(path[path.size() - 2]))
    path.remove_suffix(1);
  const size_t start = LastComponentStart(&path);
  const std::string_view last = path.substr(start);
  if (last.empty() || last == "." || last == ".." || IsBareDrive(last)) return false;
  *name = last;
  parent->assign(path.substr(0, start));
  if (parent->empty() || IsBareDrive(*parent)) *parent += '.';
  return true;
}

namespace {

// How a long path is shown, in bytes: at most kShownMost.
constexpr size_t kShownHead = 126;
constexpr size_t kShownTail = 127;
constexpr size_t kShownMost = kShownHead + 3 + kShownTail;

// A byte that does not continue a UTF-8 sequence starts a character.
bool StartsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

std::string ShortPath(std::string_view dir, std::string_view name) {
  const size_t size = dir.size() + name.size();
  auto at = [&](size_t i) { return i < dir.size() ? dir[i] : name[i - dir.size()]; };
  auto append = [&](std::string& out, size_t from, size_t to) {
    if (from < dir.size()) out.append(dir.substr(from, std::min(to, dir.size()) - from));
    if (to > dir.size()) {
      from = std::max(from, dir.size());
      out.append(name.substr(from - dir.size(), to - from));
    }
  };
  std::string out;
  if (size <= kShownMost) {
    out.reserve(size);
    append(out, 0, size);
    return out;
  }
  // The head ends and the tail starts where a character starts (at most
  // three bytes away: a UTF-8 character has four at most).
  size_t headEnd = kShownHead;
  for (int k = 0; k < 3 && headEnd > 0 && !StartsCharacter(at(headEnd)); ++k) --headEnd;
  size_t tailStart = size - kShownTail;
  for (int k = 0; k < 3 && tailStart < size && !StartsCharacter(at(tailStart)); ++k) ++tailStart;
  out.reserve(kShownMost);
  append(out, 0, headEnd);
  out += "...";
  append(out, tailStart, size);
  return out;
}

std::string ShortPath(std::string_view path) { return ShortPath(path, {}); }

std::string_view NameProblem(std::string_view name) {
  std::u16string units;
  if (!Utf8ToUtf16(name, &units)) return kNameNotUtf8;
  if (!IsSafePosixName(name)) return kNameNotAName;
  if (units.size() > kMaxNameUnits) return kNameTooLong;
  if (name.size() > kMaxLinuxNameBytes) return kNameTooLongForLinux;
  if (!IsSafeWindowsName(name)) return kNameNotForWindows;
  return {};
}

namespace {

constexpr size_t kFlushAt = 64 * 1024;

std::string g_pending;
std::string* g_capture = nullptr;
bool g_errorPrinted = false;
bool g_outputFailed = false;
bool g_quiet = false;
bool g_sizeWanted = false;

TImageSize g_size;
bool g_sizeNoted = false;
bool g_sizeLinesOut = false;
uint64_t g_readLimit = 0;

// Lines of one kind of error or warning (the same text outside brackets)
// are printed this many times in a run; the rest are counted.
constexpr uint64_t kMostLikeThis = 100;
// Kinds counted apart; further kinds (names holding brackets could make up
// any number) share the last count.
constexpr size_t kMostKinds = 24;

struct TKindCount {
  std::string key;
  bool error = false;
  uint64_t printed = 0;
  uint64_t left = 0;  // not printed
};
std::vector<TKindCount> g_kinds;

// The kind of an error or warning line: its text with what stands in
// brackets (names, paths, numbers) left out.
std::string KindOf(std::string_view line) {
  std::string key;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '[') {
      key += line[i];
      continue;
    }
    const size_t close = line.find(']', i);
    if (close == std::string_view::npos) break;
    i = close;
  }
  return key;
}

// False when the line is one of its kind's beyond the first
// kMostLikeThis: then it is counted instead of printed.
bool PrintedNotCounted(std::string_view line) {
  const bool error = line.starts_with("; error:");
  if (!error && !line.starts_with("; warning:")) return true;
  std::string key = KindOf(line);
  size_t at = 0;
  while (at < g_kinds.size() && !(g_kinds[at].error == error && (at >= kMostKinds || g_kinds[at].key == key)))
    ++at;
  if (at == g_kinds.size()) {
    if (at >= kMostKinds) key.clear();  // one of the shared counts
    g_kinds.push_back({std::move(key), error});
  }
  TKindCount& kind = g_kinds[at];
  if (kind.printed < kMostLikeThis) {
    ++kind.printed;
    return true;
  }
  ++kind.left;
  return false;
}

// The lines a quiet run keeps.
bool KeptWhenQuiet(std::string_view line) {
  for (std::string_view start : {"; error:", "; warning:", "; hint:", "; Total ", "; Free ",
                                 "; Over the limit ", "; Same", "; Differences", "; Done"}) {
    if (line.substr(0, start.size()) == start) return true;
  }
  return false;
}

std::string Plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string TotalLine(const TImageSize& s) {
  return "; Total " + Plural(s.files, "file", "files") + ", " +
         Plural(s.directories, "directory", "directories") + ", " +
         Plural(s.fileBytes, "byte", "bytes") + " in files, image " + Plural(s.imageBytes, "byte", "bytes");
}

std::string OverLine(const TImageSize& s) {
  return "; Over the limit " + std::to_string(s.limit) + " by " + Plural(s.end - s.limit, "byte", "bytes");
}

// A printed line is always one line of plain text: a control character in
// a name, from an image or from the host, would otherwise end the line
// early (a hostile image could forge "; Done") or drive the terminal. Each
// C0 control, DEL and C1 control (U+0080..U+009F in UTF-8) shows as '?'.
bool IsControlStart(unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2; }

void AppendPlain(std::string& out, std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const bool c1 = c == 0xC2 && i + 1 < line.size() &&
                    static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(line[i + 1]) <= 0x9F;
    if (c1 || (c != 0xC2 && IsControlStart(c))) {
      out += '?';
      i += c1 ? 1 : 0;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

void PrintLine(std::string_view line) {
  if (g_quiet && !KeptWhenQuiet(line)) return;
  if (!PrintedNotCounted(line)) return;
  std::string& out = g_capture ? *g_capture : g_pending;
  if (std::none_of(line.begin(), line.end(),
                   [](char c) { return IsControlStart(static_cast<unsigned char>(c)); })) {
    out.append(line);
  } else {
    AppendPlain(out, line);
  }
  out += kLineEnd;
  if (!g_capture && g_pending.size() >= kFlushAt) FlushOutput();
}

void PrintLayout(uint64_t dirAreaOffset, uint64_t dirAreaSize, uint64_t listAreaOffset,
                 uint64_t listAreaSize, uint64_t dataAreaOffset) {
  PrintLine("; Offset directories " + Bracketed(dirAreaOffset));
  PrintLine("; Size directories " + Bracketed(dirAreaSize));
  PrintLine("; Offset files " + Bracketed(listAreaOffset));
  PrintLine("; Size files " + Bracketed(listAreaSize));
  PrintLine("; Offset data " + Bracketed(dataAreaOffset));
}

void PrintError(std::string_view line) {
  g_errorPrinted = true;
  PrintLine(line);
}

bool ErrorPrinted() { return g_errorPrinted; }

void PrintMoreLikeThis() {
  std::vector<TKindCount> kinds;
  kinds.swap(g_kinds);  // these lines are not counted
  for (const TKindCount& k : kinds) {
    if (k.left == 0) continue;
    PrintLine(std::string(k.error ? "; error:" : "; warning:") + " and " + std::to_string(k.left) +
              " more like this");
  }
}

bool OutputFailed() { return g_outputFailed; }

void FlushOutput() {
  // Once standard output has failed (a full disk, a reader that went away)
  // the lines are dropped; the job itself goes on to the end.
  if (!g_outputFailed && !WriteStdout(g_pending.data(), g_pending.size())) g_outputFailed = true;
  g_pending.clear();
}

void FlushIfTerminal() {
  // Standard output does not change during a run: ask the host once.
  static const bool terminal = StdoutIsTerminal();
  if (terminal && !g_pending.empty()) FlushOutput();
}

void CaptureOutput(std::string* sink) {
  g_capture = sink;
  g_errorPrinted = false;
  g_kinds.clear();
  g_sizeNoted = g_sizeLinesOut = false;
  g_readLimit = 0;
}

void SetQuiet(bool quiet) { g_quiet = quiet; }

bool Quiet() { return g_quiet; }

void WantSizeLines(bool want) { g_sizeWanted = want; }

void NoteImageSize(const TImageSize& size) {
  g_size = size;
  if (g_size.limit == 0) g_size.limit = g_readLimit;
  g_sizeNoted = true;
  g_sizeLinesOut = false;
}

bool NotedImageSize(TImageSize* size) {
  *size = g_size;
  return g_sizeNoted;
}

void NoteImageToWrite(const TImageSize& size) {
  NoteImageSize(size);
  if (g_size.limit == 0 || g_size.end <= g_size.limit) return;
  if (g_sizeWanted) PrintLine(TotalLine(g_size));
  PrintLine(OverLine(g_size));
  g_sizeLinesOut = true;
}

void NoteImageLimit(uint64_t limit) {
  g_readLimit = limit;
  if (g_sizeNoted && g_size.limit == 0) g_size.limit = limit;
}

void PrintSizeLines() {
  if (!g_sizeWanted || !g_sizeNoted || g_sizeLinesOut) return;
  g_sizeLinesOut = true;
  PrintLine(TotalLine(g_size));
  if (g_size.limit == 0) return;
  if (g_size.end <= g_size.limit) {
    PrintLine("; Free " + Plural(g_size.limit - g_size.end, "byte", "bytes") + " under the limit " +
              std::to_string(g_size.limit));
  } else {
    PrintLine(OverLine(g_size));
  }
}
