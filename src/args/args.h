// The command line read once: the table of option words, the two ways of
// reading a number, the folder argument made a directory path, and the
// checks of the arguments as a whole. The command line, compare and the
// page's API share them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ApiFunc/report.h"

struct TRunSettings {
  bool PackMode = false;
  bool InPlace = false;       // "-i": pack into the existing dump (with "-p" only)
  bool ListMode = false;      // "-l": list the image, write nothing
  bool CheckMode = false;     // "-c": check the image, write nothing; wins over "-l"
  bool CompareMode = false;   // "-d": compare a tree or image with the image; wins over the others
  bool Quiet = false;         // "-q": errors, warnings, hints and the summary lines only
  bool Overwrite = false;     // "-o": an unpack replaces files that differ from the image's
  bool Json = false;          // "-j": one JSON object a line for scripts
  uint32_t MaxImageSize = 0;  // where the image must end by ("-i": its region's end); 0: no limit
  uint32_t StartOffset = 0;
  std::string dirPath;        // always ends in a separator
  std::string imagePath;
};

// True for the option words the tool knows ("-p", "-f", ...).
bool IsOptionWord(std::string_view arg);

// A number as the options take it: leading blanks, a sign, then decimal
// digits or, after "$", "x" or "0x", hexadecimal ones. Reading stops at the
// first other character, or before another digit once the value read is
// above 0x0FFFFFFFFFFFFFFF (hexadecimal) or 0x0CCCCCCCCCCCCCCC (decimal),
// so it never wraps; whatever was read so far is the result.
uint64_t ParseOptionNumber(std::string_view text);

// A number in one of the forms a user types on purpose: decimal digits, or
// hexadecimal ones after "$", "x", "X", "0x" or "0X", nothing else, at most
// 0xFFFFFFFF. False for anything else. (The page takes its offsets by it.)
bool ParseStrictNumber(std::string_view text, uint32_t* value);

// The folder argument `path` as a directory path: ending in a separator,
// and a bare drive ("M:") taken as that drive's current folder, not its root.
std::string DirectoryPath(std::string path);

// One word of a command line as read: an option word, the value of the
// option before it (with the number read from it leniently), or neither (a
// path, or a word the tool does not know).
struct TArgument {
  std::string text;
  bool option = false;      // "-p", "-f", ...
  bool takesValue = false;  // "-f" or "-s"
  bool value = false;       // the word after "-f" or "-s", when it is no option word
  uint64_t number = 0;      // a value read leniently
  uint64_t magnitude = 0;   // the same before its sign
  size_t used = 0;          // the characters the lenient reading took
};

// A command line read once (program name excluded; at least two words):
// the settings, and what each word was read as, which the checks below
// look at instead of reading the words again.
struct TCommandLine {
  TRunSettings settings;
  std::vector<TArgument> words;
};
TCommandLine ReadCommandLine(const std::vector<std::string>& args);

// Options written the Windows way ("/p") and mode words put where the paths
// go: one line that names the slip and one with the command as meant. False
// when the run must stop.
bool CheckArgumentOrder(TReport& report, const TCommandLine& line);

// The words as a whole, before the run: prints a warning for a number with
// characters left over and for a first or second word that looks like a
// mistyped option, and an error line for every word that stops the run (an
// unknown one; "-i" without "-p"; "-o" outside an unpack; "-f" or "-s"
// followed by an option word, or by a number above 0xFFFFFFFF; with "-p
// -i", a value missing or not strictly a number). False when the run must
// stop.
bool CheckArguments(TReport& report, const TCommandLine& line);

// A command line as a user would type it again: a word holding a space in
// double quotes.
std::string CommandText(const std::vector<std::string>& words);
