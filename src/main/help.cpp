/*
 * Holds the banner and help text and answers the command lines that need no run. AnswerWithoutRun
 * looks at its arguments first: "--version" alone prints one line, and zero or one argument prints
 * the banner then the help, preceded by what is missing unless the one argument asks for help.
 * Anything longer goes back to the caller to run. Each answer is flushed before its status is set,
 * so a failed write counts.
 */
#include "main/help.h"

#include <iterator>

#include "ApiFunc/ApiFunc.h"
#include "args/args.h"
#include "image/image.h"

namespace {

const char* const kBanner[] = {
    "Rivlet, version 7.0",
    "A utility for creating and extracting Disk A to Siemens Sx1.",
    "Written by the Rivlet developers.",
    "",
    "Usage: Rivlet [directory] [filename] [Options]",
    "",
    "Options : -f Start offset in out file ( decimal )",
    "Options : -p Packing directory to dump else unpacking dump to directory",
};

// The banner's last line names a Disk A's size.
const std::string kLimitLine = "Options : -s Maximum size in bytes, standart filesize " + std::to_string(kDiskASize);

const char* const kHelp[] = {
    "",
    "  rivlet DIR IMAGE           unpack IMAGE into the folder DIR",
    "  rivlet DIR IMAGE -p        pack the folder DIR into a new file IMAGE",
    "  rivlet DIR DUMP -p -i      pack DIR into the existing DUMP, in place",
    "  rivlet -l IMAGE            list the image (writes nothing)",
    "  rivlet -c IMAGE            check the image (writes nothing)",
    "  rivlet SRC IMAGE -d        what packing SRC (a folder or an image) would",
    "                             change in IMAGE (writes nothing)",
    "",
    "  -f N   the image starts N bytes into the file (default 0)",
    "  -s N   the image must end by position N in the file: with -f or -i an",
    "         end position (offset + size), not a size; 0, the default: no limit",
    "  -i     with -p: write into the existing dump, between -f and -s",
    "  -o     unpack: replace files that differ from the image",
    "  -q     quiet: only errors, warnings, hints and the totals",
    "  -j     for scripts: one JSON object a line instead of the lines",
    "  --version  the version; -h, --help, -?, /?  this help",
    "",
    "Numbers: decimal (1024) or hexadecimal after 0x (0x400). Options come",
    "after the folder and the image, except -l and -c, which come first.",
#ifdef _WIN32
    "Manual: README.txt and MANUAL.txt beside rivlet.exe.",
#else
    "Manual: man rivlet.",
#endif
};

// The single arguments that ask for the help and nothing else.
bool AsksForHelp(std::string_view arg) {
  return arg == "-h" || arg == "--help" || arg == "-?" || arg == "/?";
}

// What a single argument leaves out, in one line.
void SayWhatIsMissing(TReport& report, const std::string& arg) {
  // These two modes take the image as the next argument, so alone they lack just that.
  if (arg == "-l" || arg == "-c") {
    Record(report, TMsg::kNeedsImage, {.text = arg});
  } else if (IsOptionWord(arg)) {
    // Options given without the paths get an example that puts them after a directory and an
    // image: "-p" becomes "rivlet DiskA full.bin -p".
    Record(report, TMsg::kPathsFirst, {.text = "rivlet DiskA full.bin " + arg});
  } else {
    Record(report, TMsg::kOnlyOneArgument, {.path = arg});
  }
}

}  // namespace

// kLimitLine is a namespace-scope string that lives for the whole program, so the view appended
// here stays valid after return.
std::vector<std::string_view> BannerLines() {
  std::vector<std::string_view> lines(std::begin(kBanner), std::end(kBanner));
  lines.push_back(kLimitLine);
  return lines;
}

std::vector<std::string_view> HelpLines() { return {std::begin(kHelp), std::end(kHelp)}; }

// The version line is the banner's first, so the two cannot disagree.
std::string_view VersionLine() { return kBanner[0]; }

bool AnswerWithoutRun(TReport& report, const std::vector<std::string>& args, int* status) {
  if (args.size() == 1 && args[0] == "--version") {
    PrintLine(report, VersionLine());
  } else if (args.size() < 2) {
    // Asked for, the help is the job; after any other single argument the
    // command is incomplete (a quote that swallowed the rest of a line),
    // which a script must hear.
    if (args.size() == 1 && !AsksForHelp(args[0])) SayWhatIsMissing(report, args[0]);
    for (std::string_view line : BannerLines()) PrintLine(report, line);
    for (std::string_view line : HelpLines()) PrintLine(report, line);
  } else {
    return false;
  }
  // The status is 1 when MayCommit refuses the report or output failed, else 0, alike for the
  // help, the version and a missing argument.
  FlushOutput(report);
  *status = !MayCommit(report) || OutputFailed(report) ? 1 : 0;
  return true;
}
