/*
 * Keeps a run's findings, its error count and the image size in a TReport. When a TPrinter is
 * attached, it shows them either as "; " lines or as one JSON object per line. Each piece goes to
 * the printer's sink, which is the capture string or a pending buffer written to standard output
 * once it reaches 64 KiB and on a flush. Each piece ends through EndPiece, which counts it in
 * `shown`. Record caps each error and warning message at kMostLikeThis printed lines and counts
 * the rest, and PrintMoreLikeThis turns those counts into one summary line per message. Size lines
 * come early from NoteImageToWrite when the image overruns its limit, or at the end from
 * PrintSizeLines; sizeLinesOut keeps them from printing twice.
 */
#include "ApiFunc/report.h"

#include <algorithm>

#include "ApiFunc/ApiFunc.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

// When the piece just ended brings pending to this many bytes or more, pending is written, so
// standard output gets few, large writes.
constexpr size_t kFlushAt = 64 * 1024;

// False when the finding is one of its message's beyond the first
// kMostLikeThis: then it is counted instead of printed.
bool PrintedNotCounted(TReport& r, TMsg id) {
  auto kind = std::find_if(r.kinds.begin(), r.kinds.end(), [id](const TKindCount& k) { return k.id == id; });
  if (kind == r.kinds.end()) kind = r.kinds.insert(kind, TKindCount{id, 0, 0});
  if (kind->printed < kMostLikeThis) {
    ++kind->printed;
    return true;
  }
  ++kind->left;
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

// Called only when end > limit, so the subtraction cannot wrap: end 356 with limit 300 gives "by
// 56 bytes".
std::string OverLine(const TImageSize& s) {
  return "; Over the limit " + std::to_string(s.limit) + " by " + Plural(s.end - s.limit, "byte", "bytes");
}

// A printed line is always one line of plain text: a control character in
// a name, from an image or from the host, would otherwise end the line
// early (a hostile image could forge "; Done") or drive the terminal. Each
// C0 control, DEL and C1 control (U+0080..U+009F in UTF-8) shows as '?'.
bool IsControlStart(unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2; }

// A 0xC2 byte is a control only when the next byte is 0x80..0x9F. Then both bytes become a single
// '?' and the second is skipped. Any other 0xC2 is copied, for example the lead byte of U+00A0.
// Example: "a\nb" gives "a?b".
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
    } else if (uint32_t cp; const size_t n = DecodeUtf8(text, i, &cp)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
}

namespace {

// Each field starts with ", ", so these helpers can only follow an opening field such as {"type":
// ...}.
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
  // Cleared whether or not the write succeeded, so pending does not keep growing after standard
  // output has failed.
  p.pending.clear();
}

// Every line and every JSON object ends here, which keeps `shown` equal to the number of pieces
// printed.
void EndPiece(TPrinter& p, std::string& out) {
  out += kLineEnd;
  ++p.shown;
  if (!p.capture && p.pending.size() >= kFlushAt) Flush(p);
}

void ShowLine(TPrinter& p, std::string_view line) {
  std::string& out = Sink(p);
  // Fast path: a line with no suspect byte is appended whole. A lone 0xC2 also sends the line to
  // AppendPlain, which judges each byte pair.
  if (std::none_of(line.begin(), line.end(), [](char c) { return IsControlStart(static_cast<unsigned char>(c)); })) {
    out.append(line);
  } else {
    AppendPlain(out, line);
  }
  EndPiece(p, out);
}

void AppendFinding(std::string& out, const TFinding& f) {
  out += "{\"type\": \"finding\"";
  AppendText(out, "severity", SeverityWord(SeverityOf(f.id)));
  AppendText(out, "kind", KindOf(f));
  AppendText(out, "message", MessageOf(f));
  if (!f.path.empty()) AppendText(out, "path", f.path);
  if (uint64_t position = 0; PositionOf(f, &position)) AppendNumber(out, "position", position);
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
  // With a limit, the distance is "free" when the image ends within it and "over" otherwise, so it
  // is never negative. Example: end 356 with limit 400 gives "free": 44; with limit 300 it gives
  // "over": 56.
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
  // Records the [first, end) range of the lines this call prints, starting before any of them are
  // shown.
  r.sizeLines = {p.shown, p.shown};
  // The JSON form always gives the whole total object; `total` and `overOnly` only shape the line
  // form.
  if (p.format == TFormat::kJson) {
    ShowTotal(p, s);
  } else {
    if (total) ShowLine(p, TotalLine(s));
    if (s.limit != 0 && s.end <= s.limit && !overOnly) {
      ShowLine(p, "; Free " + Plural(s.limit - s.end, "byte", "bytes") + " under the limit " + std::to_string(s.limit));
    } else if (s.limit != 0 && s.end > s.limit) {
      ShowLine(p, OverLine(s));
    }
  }
  r.sizeLines.end = p.shown;
}

}  // namespace

void Record(TReport& r, TMsg id, const TFacts& facts) {
  const TSeverity severity = SeverityOf(id);
  if (severity == TSeverity::kError) ++r.errors;
  // Errors are counted before the cap, so an error that is only counted still fails the run. Hints
  // skip the cap and are never counted away.
  if (severity != TSeverity::kHint && !PrintedNotCounted(r, id)) return;
  // Kept for the page and for scripts; only those shown, so a report
  // holds at most kMostLikeThis of each message.
  r.findings.push_back(FindingOf(id, facts));
  if (r.printer == nullptr) return;
  // The value of shown before the line is printed is the index of the finding's own line.
  r.findings.back().line = r.printer->shown;
  if (r.printer->format == TFormat::kJson) {
    ShowFinding(*r.printer, r.findings.back());
    return;
  }
  std::string line = "; ";
  line += SeverityWord(severity);
  line += ": ";
  line += MessageOf(r.findings.back());
  ShowLine(*r.printer, line);
}

void PrintLine(TReport& r, std::string_view line) {
  if (r.printer == nullptr) return;
  TPrinter& p = *r.printer;
  if (p.format == TFormat::kJson || p.quiet) return;
  ShowLine(p, line);
}

void PrintDone(TReport& r) {
  if (r.printer != nullptr && r.printer->format == TFormat::kLines) ShowLine(*r.printer, "; Done");
}

void PrintEntry(TReport& r, std::string_view line, const TEntryFacts& facts) {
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
  // A compare entry carries change instead of position. "was", the size held in the image, appears
  // only for "changed".
  if (facts.change.empty()) {
    AppendNumber(out, "position", facts.position);
  } else {
    AppendText(out, "change", facts.change);
    if (facts.change == "changed") AppendNumber(out, "was", facts.was);
  }
  out += '}';
  EndPiece(p, out);
}

bool EntriesAsData(const TReport& r) {
  const TPrinter* p = r.printer;
  return p != nullptr && p->format == TFormat::kJson && !p->quiet;
}

void PrintVerdict(TReport& r, uint64_t differences) {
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

void PrintMode(TReport& r, std::string_view mode) {
  if (r.printer == nullptr || r.printer->format != TFormat::kJson) return;
  std::string& out = Sink(*r.printer);
  out += "{\"rivlet\": 1";
  AppendText(out, "mode", mode);
  out += '}';
  EndPiece(*r.printer, out);
}

void PrintMoreLikeThis(TReport& r) {
  std::vector<TKindCount> kinds;
  // The list is moved out first because Record inserts into r.kinds, and growing the vector being
  // iterated would invalidate the loop. The summary messages land in the emptied r.kinds and are
  // cleared below.
  kinds.swap(r.kinds);  // these lines are not counted
  for (const TKindCount& k : kinds) {
    if (k.left == 0) continue;
    // Counted already: the errors among them failed the run when met.
    const bool error = SeverityOf(k.id) == TSeverity::kError;
    // The summary row is itself an error message, so Record would add one to errors; restoring the
    // saved value undoes that. Example: 130 findings of one error message, 100 of them printed,
    // give "; error: and 30 more like this".
    const uint64_t errors = r.errors;
    Record(r, error ? TMsg::kMoreErrorsLikeThis : TMsg::kMoreWarningsLikeThis, {.n = {k.left}});
    r.errors = errors;
  }
  r.kinds.clear();
}

void PrintLayout(TReport& report, uint64_t dirAreaOffset, uint64_t dirAreaSize, uint64_t listAreaOffset,
                 uint64_t listAreaSize, uint64_t dataAreaOffset) {
  // These go through PrintLine, so they are left out of JSON and quiet output.
  PrintLine(report, "; Offset directories " + Bracketed(dirAreaOffset));
  PrintLine(report, "; Size directories " + Bracketed(dirAreaSize));
  PrintLine(report, "; Offset files " + Bracketed(listAreaOffset));
  PrintLine(report, "; Size files " + Bracketed(listAreaSize));
  PrintLine(report, "; Offset data " + Bracketed(dataAreaOffset));
}

bool OutputFailed(const TReport& r) { return r.printer != nullptr && r.printer->failed; }

void FlushOutput(TReport& r) {
  if (r.printer != nullptr) Flush(*r.printer);
}

void FlushIfTerminal(TReport& r) {
  TPrinter* p = r.printer;
  if (p != nullptr && p->terminal && !p->capture && !p->pending.empty()) Flush(*p);
}

void NoteImageSize(TReport& r, const TImageSize& size) {
  r.size = size;
  // An image with no limit of its own takes the -s given for reading. sizeLinesOut is reset so
  // that the new size can still be printed.
  if (r.size.limit == 0) r.size.limit = r.readLimit;
  r.sizeNoted = true;
  r.sizeLinesOut = false;
}

bool NotedImageSize(const TReport& r, TImageSize* size) {
  *size = r.size;
  return r.sizeNoted;
}

void NoteImageToWrite(TReport& r, const TImageSize& size) {
  NoteImageSize(r, size);
  // With no limit, or within it, nothing prints now and the lines wait for PrintSizeLines. Past
  // the limit, the Total line prints only if the run wants sizes, then the Over line. Setting
  // sizeLinesOut stops PrintSizeLines from repeating them.
  if (r.size.limit == 0 || r.size.end <= r.size.limit) return;
  ShowSize(r, r.sizeWanted, true);
  r.sizeLinesOut = true;
}

void NoteImageLimit(TReport& r, uint64_t limit) {
  r.readLimit = limit;
  // The limit is applied to a noted size only when that size has no limit of its own. A later
  // NoteImageSize takes readLimit itself.
  if (r.sizeNoted && r.size.limit == 0) r.size.limit = limit;
}

void PrintSizeLines(TReport& r) {
  if (!r.sizeWanted || !r.sizeNoted || r.sizeLinesOut) return;
  r.sizeLinesOut = true;
  ShowSize(r, true, false);
}

// Built from the kept findings, so it holds at most kMostLikeThis of each error or warning
// message, while "errors" counts every error met.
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
