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
void HintForgottenPack(const std::vector<std::string>& args, const TRunSettings& s) {
  if (InfoOfPath(s.imagePath, true).kind != TKind::kMissing ||
      InfoOfPath(s.dirPath, true).kind != TKind::kDirectory)
    return;
  std::vector<std::string> meant = args;
  meant.push_back("-p");
  PrintLine("; hint: to pack the folder into a new image, add -p: " + CommandText(meant));
}

// The mode a JSON report names in its first object.
std::string_view ModeName(const TRunSettings& s) {
  if (s.CompareMode) return "compare";
  if (s.CheckMode) return "check";
  if (s.ListMode) return "list";
  if (s.PackMode) return s.InPlace ? "pack-dump" : "pack";
  return "unpack";
}

// The status of a run that fails: 2 for a comparison, as cmp and diff have it.
int g_failStatus = 1;

int Run(const std::vector<std::string>& args) {
  int answered;
  if (AnswerWithoutRun(args, &answered)) return answered;
  const TCommandLine line = ReadCommandLine(args);
  const TRunSettings& s = line.settings;
  TReport& report = CurrentReport();
  report.printer->quiet = s.Quiet;
  if (s.Json) report.printer->format = TFormat::kJson;
  PrintMode(ModeName(s));
  if (s.CompareMode) g_failStatus = 2;
  WantSizeLines(s.Quiet || s.CompareMode || s.CheckMode || s.ListMode);
  if (!s.PackMode || s.CompareMode || s.CheckMode || s.ListMode) NoteImageLimit(s.MaxImageSize);
  bool ok = false;
  uint64_t differences = 0;
  if (!CheckArgumentOrder(line) || !CheckArguments(line)) {
    // Stopped before anything was read or written.
  } else if (s.CompareMode) {
    ok = CompareWithImage(args[0], s.imagePath, s.StartOffset, &differences);
  } else if (s.CheckMode) {
    ok = CheckImage(s.imagePath, s.StartOffset, s.MaxImageSize);
  } else if (s.ListMode) {
    ok = ListImage(s.imagePath, s.StartOffset);
  } else if (args[0].empty()) {
    PrintError("; error: empty directory name");
  } else if (s.PackMode) {
    ok = s.InPlace ? PackIntoDump(s.imagePath, s.dirPath, s.StartOffset, s.MaxImageSize)
                   : PackImage(s.imagePath, s.dirPath, s.StartOffset, s.MaxImageSize);
  } else {
    ok = UnpackImage(s.imagePath, s.dirPath, s.StartOffset, s.Overwrite);
    if (!ok) HintForgottenPack(args, s);
  }
  PrintMoreLikeThis();
  PrintSizeLines();
  if (s.CompareMode && ok) PrintVerdict(differences);
  PrintLine("; Done");
  FlushOutput();
  const bool failed = !ok || ErrorPrinted() || OutputFailed();
  // A comparison answers as diff and cmp do: 0 same, 1 different, 2 failed.
  if (failed) return g_failStatus;
  return s.CompareMode && differences != 0 ? 1 : 0;
}

}  // namespace

int RunRivlet(const std::vector<std::string>& args) {
  InitPlatform();
  try {
    return Run(args);
  } catch (const std::bad_alloc&) {
    // The only exception the program meets. An image being written was
    // thrown away as the stack unwound; the lines so far go out first,
    // which leaves the buffer's room for the last two.
    FlushOutput();
    PrintError("; error: out of memory");
    PrintMoreLikeThis();
    PrintLine("; Done");
    FlushOutput();
    return g_failStatus;
  }
}
