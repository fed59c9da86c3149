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
