// What a run finds, as a value: its findings (errors, warnings, hints,
// each a message of the table in messages.h with its values), the size of
// the image it read or wrote and the verdict of a comparison, kept in a
// report; and the printer at the edge that shows a report to people as
// "; " lines or to scripts as one JSON object a line.
//
// Every operation records into the run's report, which it is handed, through
// the procedures below. A report with no printer records and prints
// nothing: it only answers MayCommit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ApiFunc/messages.h"

// The size of the image a run read or wrote, for the lines people read:
// "; Total 3 files, 4 directories, 9 bytes in files, image 356 bytes" and
// "; Free 44 bytes under the limit 400" or "; Over the limit 300 by 56
// bytes", all in decimal.
struct TImageSize {
  uint64_t files = 0;
  uint64_t directories = 0;  // the root included
  uint64_t fileBytes = 0;
  uint64_t imageBytes = 0;   // image header and body
  uint64_t end = 0;          // file position where the image ends
  uint64_t limit = 0;        // where it must end by; 0: no limit
};

enum class TFormat : uint8_t { kLines, kJson };

// Where a report goes: standard output (buffered, written in large
// pieces) or a string, as lines or JSON.
struct TPrinter {
  TFormat format = TFormat::kLines;
  // A quiet printer shows only what a script needs: findings, the size
  // lines, the verdict of a comparison and "; Done" (in JSON: the first
  // object, findings, totals and the verdict).
  bool quiet = false;
  std::string* capture = nullptr;  // collect here instead of standard output
  std::string pending;             // not yet written to standard output
  bool failed = false;             // standard output took not every line
  bool terminal = false;           // standard output is a terminal a person watches
  uint64_t shown = 0;              // lines (or JSON objects) printed so far
};

// Which of the lines a printer printed hold something: [first, end).
struct TLines {
  uint64_t first = 0;
  uint64_t end = 0;
};

// Lines of one message of the table (an error or a warning) are printed
// this many times in a run; the rest are counted.
inline constexpr uint64_t kMostLikeThis = 100;

struct TKindCount {
  TMsg id = TMsg::kCount;
  uint64_t printed = 0;
  uint64_t left = 0;  // not printed
};

struct TReport {
  TPrinter* printer = nullptr;  // nullptr: recorded, never printed
  uint64_t errors = 0;          // error findings, printed or counted
  // The findings shown (at most kMostLikeThis of each message): the report
  // holds findings, never an object per entry of the image.
  std::vector<TFinding> findings;
  std::vector<TKindCount> kinds;  // in the order first met
  // The size lines: wanted by listing, checking, comparing and every
  // quiet run.
  bool sizeWanted = false;
  bool sizeNoted = false;
  bool sizeLinesOut = false;
  TImageSize size;
  TLines sizeLines;        // the size lines printed last
  uint64_t readLimit = 0;  // "-s" of an image read
};

// True when the report holds no error: only then may a run put what it
// wrote in place.
inline bool MayCommit(const TReport& report) { return report.errors == 0; }

// Records a finding: message `id` of the table with its values. An
// error marks the run as failed. Shown at once unless its message was
// shown kMostLikeThis times already (then it is counted). A control
// character inside a line (C0, DEL or C1) is printed as '?', so a line is
// always one line.
void Record(TReport& report, TMsg id, const TFacts& facts = {});

// A progress line ("; Extracting ...", "; Offset data ..."), shown only as
// a line, and not when quiet.
void PrintLine(TReport& report, std::string_view line);
// The line that ends a run for people, "; Done", quiet or not.
void PrintDone(TReport& report);

// One entry of an image listed, unpacked or packed: `line` for people;
// for scripts its path in the image (a folder's ends in '/'), kind, size
// in bytes and position.
struct TEntryFacts {
  std::string_view path;
  bool folder = false;
  uint64_t size = 0;
  uint64_t position = 0;
  std::string_view change;  // compare: "added", "removed" or "changed"
  uint64_t was = 0;         // compare, "changed": the size in the image
};
void PrintEntry(TReport& report, std::string_view line, const TEntryFacts& facts);
// Whether entries go out as data (a JSON report that is not quiet): only
// then need a caller work out an entry's path for TEntryFacts.
bool EntriesAsData(const TReport& report);

// The verdict of a comparison: "; Same" or "; Differences N".
void PrintVerdict(TReport& report, uint64_t differences);

// The first object of a JSON report: {"rivlet": 1, "mode": ...}.
void PrintMode(TReport& report, std::string_view mode);

// Each message of an error or warning is printed at most kMostLikeThis
// times in a run; the others are counted, and this, called at the end of
// the run, prints "; error: and N more like this" (or "; warning: ...")
// for each message that had more, and forgets them.
void PrintMoreLikeThis(TReport& report);
// The five lines that tell where the areas of an image's body lie.
void PrintLayout(TReport& report, uint64_t dirAreaOffset, uint64_t dirAreaSize, uint64_t listAreaOffset,
                 uint64_t listAreaSize, uint64_t dataAreaOffset);

// Writes out what is buffered.
void FlushOutput(TReport& report);
// True once standard output could not take every line written to it.
bool OutputFailed(const TReport& report);
// Before a step that may take long: a person watching a terminal should
// see the lines so far. Cheap enough to call before every such step.
void FlushIfTerminal(TReport& report);
// Copying this many bytes or more of a file counts as a step that may take
// long.
constexpr uint64_t kLongCopy = 1024 * 1024;
// Records the size of the image the run reads (the latest one counts).
void NoteImageSize(TReport& report, const TImageSize& size);
// The size recorded last; false when none was.
bool NotedImageSize(const TReport& report, TImageSize* size);
// Records the size of the image the run is about to write. When it ends
// past its limit, the Over line is printed at once (after the Total line
// when the run wants it): the writer's refusal follows.
void NoteImageToWrite(TReport& report, const TImageSize& size);
// The limit of an image read ("-s"), for the size noted when it has none.
void NoteImageLimit(TReport& report, uint64_t limit);
// At the end of a run that wants them: the Total line, then the Free or
// Over line when there is a limit, unless no size was noted or the lines
// are out already.
void PrintSizeLines(TReport& report);

// `text` as a JSON string: quotes, backslashes and control characters
// escaped, bytes that are no UTF-8 as U+FFFD; every other character as it
// is, so the output is UTF-8 whatever the console.
void AppendJsonString(std::string& out, std::string_view text);

// The report as one JSON object: {"errors": N, "findings": [...], "total":
// {...}}, each finding and the total as the -j lines give them ("total"
// only when a size was noted).
std::string ReportJson(const TReport& report);

// What a step run with its report captured gave.
struct TCaptured {
  bool ok = false;      // what the step returned
  bool errors = false;  // the report holds an error
  std::string lines;    // the lines (or JSON objects) printed
  TReport report;
};

// How a captured step ends: as it stands, or as a run of the command line
// ends ("; error: and N more like this"), with the size lines or without.
enum class TEnd : uint8_t { kStep, kRun, kRunWithSizes };

// Runs `step` (a callable taking a TReport& and returning bool) with a
// report of its own printed into a string.
template <typename Step>
TCaptured Capture(Step step, TEnd end = TEnd::kStep, TFormat format = TFormat::kLines) {
  TCaptured out;
  TPrinter printer;
  printer.format = format;
  printer.capture = &out.lines;
  out.report.printer = &printer;
  out.report.sizeWanted = end == TEnd::kRunWithSizes;
  out.ok = step(out.report);
  if (end != TEnd::kStep) PrintMoreLikeThis(out.report);
  PrintSizeLines(out.report);
  out.report.printer = nullptr;
  out.errors = !MayCommit(out.report);
  return out;
}
