#include "main/run.h"

#include <new>

#include "ApiFunc/ApiFunc.h"
#include "main/compare.h"
#include "main/help.h"
#include "pack/pack.h"
#include "platform/platform.h"
#include "unpack/examine.h"
#include "unpack/unpack.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Every option word the tool knows.
constexpr std::string_view kOptionWords[] = {"-p", "-f", "-s", "-i", "-l", "-c", "-d", "-q", "-o", "-j"};

// Skips the prefix that makes a number hexadecimal ("$", "x", "X", "0x"
// or "0X") at text[*i]: 16 when there is one, else 10.
unsigned TakeBase(std::string_view text, size_t* i) {
  if (*i < text.size() && (text[*i] == '$' || text[*i] == 'x' || text[*i] == 'X')) {
    *i += 1;
    return 16;
  }
  if (*i + 1 < text.size() && text[*i] == '0' && (text[*i + 1] == 'x' || text[*i + 1] == 'X')) {
    *i += 2;
    return 16;
  }
  return 10;
}

bool TakesValue(std::string_view arg) { return arg == "-f" || arg == "-s"; }

}  // namespace

bool IsOptionWord(std::string_view arg) {
  for (std::string_view word : kOptionWords)
    if (arg == word) return true;
  return false;
}

bool ParseStrictNumber(std::string_view text, uint32_t* value) {
  size_t i = 0;
  const unsigned base = TakeBase(text, &i);
  if (i == text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0 || digit >= static_cast<int>(base)) return false;
    v = v * base + static_cast<uint64_t>(digit);
    if (v > UINT32_MAX) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

namespace {

// The lenient reading of a number; `*used` receives the count of
// characters it took, so that what it ignored can be shown, and
// `*magnitude` the number read before its sign.
uint64_t ReadOptionNumber(std::string_view text, size_t* used, uint64_t* magnitude) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const unsigned base = TakeBase(text, &i);
  const uint64_t last = base == 16 ? 0x0FFFFFFFFFFFFFFF : 0x0CCCCCCCCCCCCCCC;
  uint64_t value = 0;
  for (; i < text.size() && value <= last; ++i) {
    int digit = HexDigit(text[i]);
    if (digit < 0 || digit >= static_cast<int>(base)) break;
    value = value * base + static_cast<uint64_t>(digit);
  }
  *used = i;
  *magnitude = value;
  return negative ? 0 - value : value;
}

}  // namespace

uint64_t ParseOptionNumber(std::string_view text) {
  size_t used;
  uint64_t magnitude;
  return ReadOptionNumber(text, &used, &magnitude);
}

bool CheckArguments(const std::vector<std::string>& args, const TRunSettings& s) {
  // Packing into a dump writes where the numbers say: there a slip of the
  // keyboard must stop the run, not move the image.
  const bool strict = s.PackMode && s.InPlace;
  bool ok = true;
  auto refuse = [&](const std::string& line) {
    PrintError(line);
    ok = false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (TakesValue(arg) && i + 1 == args.size()) {
      if (strict) {
        refuse("; error: " + arg + " needs a value");
      } else {
        PrintLine("; warning: " + arg + " has no value");
      }
    } else if (TakesValue(arg)) {
      const std::string& value = args[i + 1];
      uint32_t number;
      size_t used;
      uint64_t magnitude;
      const uint64_t read = ReadOptionNumber(value, &used, &magnitude);
      if (IsOptionWord(value)) {
        // "-s -p": a limit dropped and a mode taken from one word.
        refuse("; error: " + arg + " needs a value");
      } else if (magnitude > UINT32_MAX) {
        // Positions are 32-bit: a wider one would silently lose its top.
        refuse("; error: number out of range [" + ShortPath(value) + "]");
      } else if (strict && !ParseStrictNumber(value, &number)) {
        refuse("; error: not a number [" + ShortPath(value) + "]");
      } else if (!strict && used < value.size()) {
        PrintLine("; warning: number read as " + Bracketed(static_cast<uint32_t>(read)) + " from [" +
                  ShortPath(value) + "]");
      }
    }
    if ((i > 0 && TakesValue(args[i - 1])) || IsOptionWord(arg)) continue;
    if (i >= 2) {
      refuse("; error: unknown argument [" + ShortPath(arg) + "]");
    } else if (!arg.empty() && arg[0] == '-') {
      // The directory and the image are whatever they look like; one that
      // looks like a mistyped option is named.
      PrintLine("; warning: unknown option ignored [" + ShortPath(arg) + "]");
    }
  }
  if (s.InPlace && !s.PackMode) refuse("; error: -i needs -p");
  if (s.Overwrite && (s.PackMode || s.ListMode || s.CheckMode || s.CompareMode)) refuse("; error: -o is for unpacking");
  return ok;
}

TRunSettings ParseCommandLine(const std::vector<std::string>& args) {
  TRunSettings s;
  s.dirPath = args[0];
  if (IsBareDrive(s.dirPath)) s.dirPath += '.';  // that drive's current folder, not its root
  if (s.dirPath.empty() || !IsPathSeparator(s.dirPath.back())) s.dirPath += kPathSeparator;
  s.imagePath = args[1];
  for (size_t i = 0; i < args.size(); ++i) {
    bool hasValue = i + 1 < args.size();
    if (args[i] == "-p") {
      s.PackMode = true;
    } else if (args[i] == "-l") {
      s.ListMode = true;
    } else if (args[i] == "-c") {
      s.CheckMode = true;
    } else if (args[i] == "-d") {
      s.CompareMode = true;
    } else if (args[i] == "-q") {
      s.Quiet = true;
    } else if (args[i] == "-j") {
      s.Json = true;
    } else if (args[i] == "-i") {
      s.InPlace = true;
    } else if (args[i] == "-o") {
      s.Overwrite = true;
    } else if (args[i] == "-s" && hasValue) {
      s.MaxImageSize = static_cast<uint32_t>(ParseOptionNumber(args[i + 1]));
    } else if (args[i] == "-f" && hasValue) {
      s.StartOffset = static_cast<uint32_t>(ParseOptionNumber(args[i + 1]));
    }
  }
  return s;
}

namespace {

// A command line as a user would type it again: a word holding a space in
// double quotes.
std::string CommandText(const std::vector<std::string>& words) {
  std::string text = "rivlet";
  for (const std::string& word : words)
    text += word.find(' ') == std::string::npos ? " " + word : " \"" + word + "\"";
  return ShortPath(text);
}

// Options written the Windows way ("/p") and mode words put where the paths
// go: one line that names the slip and one with the command as meant. False
// when the run must stop.
bool CheckArgumentOrder(const std::vector<std::string>& args) {
  std::vector<std::string> meant;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string dashed = args[i].empty() ? "" : "-" + args[i].substr(1);
    const bool slashed = i >= 2 && args[i][0] == '/' && IsOptionWord(dashed);
    if (slashed && meant.empty()) {
      PrintError("; error: options start with -, not / [" + ShortPath(args[i]) + "]");
      meant = args;
    }
    if (slashed) meant[i] = dashed;
  }
  if (!meant.empty()) {
    PrintLine("; hint: " + CommandText(meant));
    return false;
  }
  // "rivlet full.bin -l": the image given where the folder goes.
  if (args[1] == "-l" || args[1] == "-c") {
    meant = {args[1], args[0]};
    meant.insert(meant.end(), args.begin() + 2, args.end());
    PrintError("; error: -l and -c come first: " + CommandText(meant));
    return false;
  }
  // "rivlet -p DiskA full.bin": options before the two paths.
  if (args.size() < 3 || !IsOptionWord(args[0]) || args[0] == "-l" || args[0] == "-c") return true;
  std::vector<std::string> paths;
  std::vector<std::string> options;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool value = i > 0 && TakesValue(args[i - 1]);
    (value || IsOptionWord(args[i]) ? options : paths).push_back(args[i]);
  }
  if (paths.size() != 2) return true;
  paths.insert(paths.end(), options.begin(), options.end());
  PrintError("; error: the folder and the image come first: " + CommandText(paths));
  return false;
}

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
  TRunSettings s = ParseCommandLine(args);
  TReport& report = CurrentReport();
  report.printer->quiet = s.Quiet;
  if (s.Json) report.printer->format = TFormat::kJson;
  PrintMode(ModeName(s));
  if (s.CompareMode) g_failStatus = 2;
  WantSizeLines(s.Quiet || s.CompareMode || s.CheckMode || s.ListMode);
  if (!s.PackMode || s.CompareMode || s.CheckMode || s.ListMode) NoteImageLimit(s.MaxImageSize);
  bool ok = false;
  uint64_t differences = 0;
  if (!CheckArgumentOrder(args) || !CheckArguments(args, s)) {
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
