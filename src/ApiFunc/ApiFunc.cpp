#include "ApiFunc/ApiFunc.h"

#include <algorithm>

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

std::string LastDirName(std::string_view path) {
  if (!path.empty() && IsPathSeparator(path.back())) path.remove_suffix(1);
  size_t slash = path.size();
  while (slash > 0 && !IsPathSeparator(path[slash - 1])) --slash;
  path.remove_prefix(slash);
  std::string name(path);
  name += kPathSeparator;
  return name;
}

bool IsSafePosixName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool IsSafeWindowsName(std::string_view name) {
  if (!IsSafePosixName(name) || name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\:*?\"<>|").find(c) != std::string_view::npos)
      return false;
  }
  // A device name stays a device whatever extension follows it.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return false;
  return !(upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9');
}

namespace {

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    uint32_t u = units[i];
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      u = 0xFFFD;
    }
    AppendUtf8(u, &out);
  }
  return out;
}

bool Utf8ToUtf16(std::string_view text, std::u16string* units) {
  units->clear();
  size_t i = 0;
  while (i < text.size()) {
    uint32_t b = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t extra;
    uint32_t least;  // smallest code point this length may carry
    if (b < 0x80) {
      cp = b, extra = 0, least = 0;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, extra = 1, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, extra = 2, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, extra = 3, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      uint32_t c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      units->push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units->push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

namespace {

constexpr size_t kFlushAt = 64 * 1024;

std::string g_pending;
std::string* g_capture = nullptr;
bool g_errorPrinted = false;
bool g_outputFailed = false;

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

void PrintError(std::string_view line) {
  g_errorPrinted = true;
  PrintLine(line);
}

bool ErrorPrinted() { return g_errorPrinted; }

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
}
