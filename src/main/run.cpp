#include "main/run.h"

#include <new>

#include "ApiFunc/ApiFunc.h"
#include "args/args.h"
#include "compare/compare.h"
#include "main/help.h"
#include "pack/pack.h"
#include "platform/platform.h"
#include "unpack/examine.h"
#include "unpack/unpack.h"

namespace {

// After an unpack that found no image: when the folder is there and the
// image is not, the user most likely meant to pack.
void HintForgottenPack(TReport& report, const std::vector<std::string>& args, const TRunSettings& s) {
  if (InfoOfPath(s.imagePath, true).kind != TKind::kMissing ||
      InfoOfPath(s.dirPath, true).kind != TKind::kDirectory)
    return;
  std::vector<std::string> meant = args;
  meant.push_back("-p");
  Record(report, TMsg::kForgottenPack, {.text = CommandText(meant)});
}

// The mode a JSON report names in its first object.
std::string_view ModeName(const TRunSettings& s) {
  if (s.CompareMode) return "compare";
  if (s.CheckMode) return "check";
  if (s.ListMode) return "list";
  if (s.PackMode) return s.InPlace ? "pack-dump" : "pack";
  return "unpack";
}

// The run of one command line into `report`. `*failStatus` is the status
// of a run that fails: 2 for a comparison, as cmp and diff have it.
int Run(TReport& report, const std::vector<std::string>& args, int* failStatus) {
  int answered;
  if (AnswerWithoutRun(report, args, &answered)) return answered;
  const TCommandLine line = ReadCommandLine(args);
  const TRunSettings& s = line.settings;
  report.printer->quiet = s.Quiet;
  if (s.Json) report.printer->format = TFormat::kJson;
  PrintMode(report, ModeName(s));
  if (s.CompareMode) *failStatus = 2;
  report.sizeWanted = s.Quiet || s.CompareMode || s.CheckMode || s.ListMode;
  if (!s.PackMode || s.CompareMode || s.CheckMode || s.ListMode) NoteImageLimit(report, s.MaxImageSize);
  bool ok = false;
  uint64_t differences = 0;
  if (!CheckArgumentOrder(report, line) || !CheckArguments(report, line)) {
    // Stopped before anything was read or written.
  } else if (s.CompareMode) {
    ok = CompareWithImage(report, args[0], s.imagePath, s.StartOffset, &differences);
  } else if (s.CheckMode) {
    ok = CheckImage(report, s.imagePath, s.StartOffset, s.MaxImageSize);
  } else if (s.ListMode) {
    ok = ListImage(report, s.imagePath, s.StartOffset);
  } else if (args[0].empty()) {
    Record(report, TMsg::kEmptyDirectoryName);
  } else if (s.PackMode) {
    ok = s.InPlace ? PackIntoDump(report, s.imagePath, s.dirPath, s.StartOffset, s.MaxImageSize)
                   : PackImage(report, s.imagePath, s.dirPath, s.StartOffset, s.MaxImageSize);
  } else {
    ok = UnpackImage(report, s.imagePath, s.dirPath, s.StartOffset, s.Overwrite);
    if (!ok) HintForgottenPack(report, args, s);
  }
  PrintMoreLikeThis(report);
  PrintSizeLines(report);
  if (s.CompareMode && ok) PrintVerdict(report, differences);
  PrintDone(report);
  FlushOutput(report);
  const bool failed = !ok || !MayCommit(report) || OutputFailed(report);
  // A comparison answers as diff and cmp do: 0 same, 1 different, 2 failed.
  if (failed) return *failStatus;
  return s.CompareMode && differences != 0 ? 1 : 0;
}

}  // namespace

int RunRivlet(const std::vector<std::string>& args) {
  InitPlatform();
  // The one report of the command line, printed to standard output.
  TPrinter printer;
  printer.terminal = StdoutIsTerminal();
  TReport report;
  report.printer = &printer;
  int failStatus = 1;
  try {
    return Run(report, args, &failStatus);
  } catch (const std::bad_alloc&) {
    // The only exception the program meets. An image being written was
    // thrown away as the stack unwound; the lines so far go out first,
    // which leaves the buffer's room for the last two.
    FlushOutput(report);
    Record(report, TMsg::kOutOfMemory);
    PrintMoreLikeThis(report);
    PrintDone(report);
    FlushOutput(report);
    return failStatus;
  }
}
