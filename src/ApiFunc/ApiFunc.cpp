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
