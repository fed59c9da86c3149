#include "ApiFunc/report.h"

#include <algorithm>

#include "platform/platform.h"

namespace {

constexpr size_t kFlushAt = 64 * 1024;

// Kinds counted apart; further kinds (names holding brackets could make up
// any number) share the last count.
constexpr size_t kMostKinds = 24;

// The program's own report, printed to standard output.
TPrinter g_stdoutPrinter;
TReport* ProgramReport() {
  static TReport report;
  report.printer = &g_stdoutPrinter;
  return &report;
}
TReport* g_current = ProgramReport();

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
bool PrintedNotCounted(TReport& r, std::string_view line, bool error) {
  std::string key = KindOf(line);
  size_t at = 0;
  while (at < r.kinds.size() && !(r.kinds[at].error == error && (at >= kMostKinds || r.kinds[at].key == key)))
    ++at;
  if (at == r.kinds.size()) {
    if (at >= kMostKinds) key.clear();  // one of the shared counts
    r.kinds.push_back({std::move(key), error});
  }
  TKindCount& kind = r.kinds[at];
  if (kind.printed < kMostLikeThis) {
    ++kind.printed;
    return true;
  }
  ++kind.left;
  return false;
}

// The lines a quiet run keeps beside the findings.
bool KeptWhenQuiet(std::string_view line) {
  for (std::string_view start : {"; Total ", "; Free ", "; Over the limit ", "; Same", "; Differences", "; Done"}) {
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

// The length of the UTF-8 sequence starting at `s[i]`, 0 when none.
size_t Utf8Length(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  const unsigned char d = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
    return 0;
  return n;
}

// `text` as a JSON string: quotes, backslashes and control characters
// escaped, bytes that are no UTF-8 as U+FFFD; every other character as it
// is, so the output is UTF-8 whatever the console.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else if (const size_t n = Utf8Length(text, i); n != 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
}

void AppendNumber(std::string& out, std::string_view key, uint64_t value) {
  out += ", \"";
  out += key;
  out += "\": ";
  out += std::to_string(value);
}

void AppendText(std::string& out, std::string_view key, std::string_view value) {
  out += ", \"";
  out += key;
  out += "\": ";
  AppendJsonString(out, value);
}

std::string& Sink(TPrinter& p) { return p.capture ? *p.capture : p.pending; }

void Flush(TPrinter& p) {
  // Once standard output has failed (a full disk, a reader that went away)
  // the lines are dropped; the job itself goes on to the end.
  // JSON is for programs: UTF-8 whatever the console's code page.
  if (!p.capture && !p.failed &&
      !(p.format == TFormat::kJson ? WriteStdoutUtf8 : WriteStdout)(p.pending.data(), p.pending.size()))
    p.failed = true;
  p.pending.clear();
}

void EndPiece(TPrinter& p, std::string& out) {
  out += kLineEnd;
  if (!p.capture && p.pending.size() >= kFlushAt) Flush(p);
}

void ShowLine(TPrinter& p, std::string_view line) {
  std::string& out = Sink(p);
  if (std::none_of(line.begin(), line.end(), [](char c) { return IsControlStart(static_cast<unsigned char>(c)); })) {
    out.append(line);
  } else {
    AppendPlain(out, line);
  }
  EndPiece(p, out);
}

// Whether a bracket holds a file position ("0x" and at most 16 digits).
bool IsPosition(std::string_view inside) {
  return inside.size() > 2 && inside.size() <= 18 && inside.substr(0, 2) == "0x" &&
         std::all_of(inside.begin() + 2, inside.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

uint64_t PositionValue(std::string_view inside) {
  uint64_t value = 0;
  for (char c : inside.substr(2)) value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  return value;
}

// A finding read off its line. The path is what stands between the first
// bracket that holds no position and the last closing bracket that ends
// no position; the position is the first bracket outside the path that
// holds one.
TFinding FindingOf(TSeverity severity, std::string_view message) {
  TFinding f;
  f.severity = severity;
  f.message = message;
  constexpr size_t npos = std::string_view::npos;
  auto inside = [&](size_t open, size_t close) { return message.substr(open + 1, close - open - 1); };
  size_t open = npos;
  for (size_t i = message.find('['); i != npos; i = message.find('[', i + 1)) {
    const size_t close = message.find(']', i);
    if (close == npos) break;
    if (!IsPosition(inside(i, close))) {
      open = i;
      break;
    }
  }
  size_t close = npos;
  if (open != npos) {
    size_t end = message.size();
    while (end > open + 1 && (close = message.rfind(']', end - 1)) != npos && close > open) {
      const size_t start = message.rfind('[', close);
      if (start == npos || start <= open || !IsPosition(inside(start, close))) break;
      end = start;  // a position after the path
      close = npos;
    }
    if (close != npos && close > open) {
      f.path = inside(open, close);
    } else {
      open = npos;
    }
  }
  for (size_t i = message.find('['); i != npos; i = message.find('[', i + 1)) {
    if (open != npos && i >= open && i <= close) {
      i = close;
      continue;
    }
    const size_t end = message.find(']', i);
    if (end == npos) break;
    if (IsPosition(inside(i, end))) {
      f.hasPosition = true;
      f.position = PositionValue(inside(i, end));
      break;
    }
  }
  // The kind: the wording up to its first ':' ',' or ';', names and
  // numbers out, spaces single.
  std::string wording;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (i == open) {  // the path, whatever brackets it holds
      i = close;
      continue;
    }
    if (c == '[') {
      const size_t close = message.find(']', i);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == ':' || c == ',' || c == ';') break;
    if (c == ' ' && (wording.empty() || wording.back() == ' ')) continue;
    wording += c;
  }
  while (!wording.empty() && wording.back() == ' ') wording.pop_back();
  f.kind = std::move(wording);
  return f;
}

void AppendFinding(std::string& out, const TFinding& f) {
  static constexpr std::string_view kSeverity[] = {"error", "warning", "hint"};
  out += "{\"type\": \"finding\"";
  AppendText(out, "severity", kSeverity[static_cast<int>(f.severity)]);
  AppendText(out, "kind", f.kind);
  AppendText(out, "message", f.message);
  if (!f.path.empty()) AppendText(out, "path", f.path);
  if (f.hasPosition) AppendNumber(out, "position", f.position);
  out += '}';
}

void ShowFinding(TPrinter& p, const TFinding& f) {
  std::string& out = Sink(p);
  AppendFinding(out, f);
  EndPiece(p, out);
}

void AppendTotal(std::string& out, const TImageSize& s) {
  out += "{\"type\": \"total\"";
  AppendNumber(out, "files", s.files);
  AppendNumber(out, "folders", s.directories);
  AppendNumber(out, "bytes", s.fileBytes);
  AppendNumber(out, "image", s.imageBytes);
  if (s.limit != 0) {
    AppendNumber(out, "limit", s.limit);
    AppendNumber(out, s.end <= s.limit ? "free" : "over", s.end <= s.limit ? s.limit - s.end : s.end - s.limit);
  }
  out += '}';
}

void ShowTotal(TPrinter& p, const TImageSize& s) {
  std::string& out = Sink(p);
  AppendTotal(out, s);
  EndPiece(p, out);
}

// The size lines, for people or for scripts; `overOnly` for the Over line
// printed before a writer refuses.
void ShowSize(TReport& r, bool total, bool overOnly) {
  if (r.printer == nullptr) return;
  TPrinter& p = *r.printer;
  const TImageSize& s = r.size;
  if (p.format == TFormat::kJson) {
    ShowTotal(p, s);
    return;
  }
  if (total) ShowLine(p, TotalLine(s));
  if (s.limit == 0) return;
  if (s.end <= s.limit && !overOnly) {
    ShowLine(p, "; Free " + Plural(s.limit - s.end, "byte", "bytes") + " under the limit " + std::to_string(s.limit));
  } else if (s.end > s.limit) {
    ShowLine(p, OverLine(s));
  }
}

}  // namespace

TReportScope::TReportScope(TReport* report) : previous_(g_current) { g_current = report; }

TReportScope::~TReportScope() { g_current = previous_; }

TReport& CurrentReport() { return *g_current; }

void Say(TReport& r, std::string_view line) {
  TSeverity severity;
  std::string_view message;
  if (line.starts_with("; error: ")) {
    severity = TSeverity::kError;
    message = line.substr(9);
    ++r.errors;
  } else if (line.starts_with("; warning: ")) {
    severity = TSeverity::kWarning;
    message = line.substr(11);
  } else if (line.starts_with("; hint: ")) {
    severity = TSeverity::kHint;
    message = line.substr(8);
  } else {
    if (r.printer == nullptr) return;
    TPrinter& p = *r.printer;
    if (p.format == TFormat::kJson || (p.quiet && !KeptWhenQuiet(line))) return;
    ShowLine(p, line);
    return;
  }
  if (severity != TSeverity::kHint && !PrintedNotCounted(r, line, severity == TSeverity::kError)) return;
  // Kept for the page and for scripts; only those shown, so a report
  // holds at most kMostLikeThis of each kind.
  r.findings.push_back(FindingOf(severity, message));
  if (r.printer == nullptr) return;
  if (r.printer->format == TFormat::kJson) {
    ShowFinding(*r.printer, r.findings.back());
  } else {
    ShowLine(*r.printer, line);
  }
}

void PrintLine(std::string_view line) { Say(*g_current, line); }

void PrintError(std::string_view line) {
  TReport& r = *g_current;
  const uint64_t before = r.errors;
  Say(r, line);
  if (r.errors == before) ++r.errors;
}

bool ErrorPrinted() { return !MayCommit(*g_current); }

void PrintEntry(std::string_view line, const TEntryFacts& facts) {
  TReport& r = *g_current;
  if (r.printer == nullptr || r.printer->quiet) return;
  TPrinter& p = *r.printer;
  if (p.format == TFormat::kLines) {
    ShowLine(p, line);
    return;
  }
  std::string& out = Sink(p);
  out += "{\"type\": \"entry\"";
  AppendText(out, "path", facts.path);
  AppendText(out, "kind", facts.folder ? "folder" : "file");
  AppendNumber(out, "size", facts.size);
  if (facts.change.empty()) {
    AppendNumber(out, "position", facts.position);
  } else {
    AppendText(out, "change", facts.change);
    if (facts.change == "changed") AppendNumber(out, "was", facts.was);
  }
  out += '}';
  EndPiece(p, out);
}

bool EntriesAsData() {
  const TPrinter* p = g_current->printer;
  return p != nullptr && p->format == TFormat::kJson && !p->quiet;
}

void PrintVerdict(uint64_t differences) {
  TReport& r = *g_current;
  if (r.printer == nullptr) return;
  TPrinter& p = *r.printer;
  if (p.format == TFormat::kLines) {
    ShowLine(p, differences == 0 ? "; Same" : "; Differences " + std::to_string(differences));
    return;
  }
  std::string& out = Sink(p);
  out += "{\"type\": \"verdict\"";
  AppendText(out, "verdict", differences == 0 ? "same" : "differences");
  if (differences != 0) AppendNumber(out, "differences", differences);
  out += '}';
  EndPiece(p, out);
}

void PrintMode(std::string_view mode) {
  TReport& r = *g_current;
  if (r.printer == nullptr || r.printer->format != TFormat::kJson) return;
  std::string& out = Sink(*r.printer);
  out += "{\"rivlet\": 1";
  AppendText(out, "mode", mode);
  out += '}';
  EndPiece(*r.printer, out);
}

void PrintMoreLikeThis() {
  TReport& r = *g_current;
  std::vector<TKindCount> kinds;
  kinds.swap(r.kinds);  // these lines are not counted
  for (const TKindCount& k : kinds) {
    if (k.left == 0) continue;
    // Counted already: the errors among them failed the run when met.
    const std::string line = std::string(k.error ? "; error:" : "; warning:") + " and " + std::to_string(k.left) +
                             " more like this";
    const uint64_t errors = r.errors;
    Say(r, line);
    r.errors = errors;
  }
}

bool OutputFailed() { return g_current->printer != nullptr && g_current->printer->failed; }

void FlushOutput() {
  if (g_current->printer != nullptr) Flush(*g_current->printer);
}

void FlushIfTerminal() {
  // Standard output does not change during a run: ask the host once.
  static const bool terminal = StdoutIsTerminal();
  TPrinter* p = g_current->printer;
  if (terminal && p != nullptr && !p->capture && !p->pending.empty()) Flush(*p);
}

bool Quiet() { return g_current->printer != nullptr && g_current->printer->quiet; }

void WantSizeLines(bool want) { g_current->sizeWanted = want; }

void NoteImageSize(const TImageSize& size) {
  TReport& r = *g_current;
  r.size = size;
  if (r.size.limit == 0) r.size.limit = r.readLimit;
  r.sizeNoted = true;
  r.sizeLinesOut = false;
}

bool NotedImageSize(TImageSize* size) {
  *size = g_current->size;
  return g_current->sizeNoted;
}

void NoteImageToWrite(const TImageSize& size) {
  NoteImageSize(size);
  TReport& r = *g_current;
  if (r.size.limit == 0 || r.size.end <= r.size.limit) return;
  ShowSize(r, r.sizeWanted, true);
  r.sizeLinesOut = true;
}

void NoteImageLimit(uint64_t limit) {
  TReport& r = *g_current;
  r.readLimit = limit;
  if (r.sizeNoted && r.size.limit == 0) r.size.limit = limit;
}

void PrintSizeLines() {
  TReport& r = *g_current;
  if (!r.sizeWanted || !r.sizeNoted || r.sizeLinesOut) return;
  r.sizeLinesOut = true;
  ShowSize(r, true, false);
}

std::string ReportJson(const TReport& report) {
  std::string out = "{\"errors\": " + std::to_string(report.errors) + ", \"findings\": [";
  for (size_t i = 0; i < report.findings.size(); ++i) {
    if (i != 0) out += ", ";
    AppendFinding(out, report.findings[i]);
  }
  out += "]";
  if (report.sizeNoted) {
    out += ", \"total\": ";
    AppendTotal(out, report.size);
  }
  out += '}';
  return out;
}
